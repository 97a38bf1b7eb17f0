#include "shell/test_push.h"

#ifdef VEMTO_ALLOW_SITE_ENV

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "backend/studio_backend.h"
#include "core/json.h"

namespace vemto {

namespace {

int push_pipe[2] = {-1, -1};

bool wanted() {
  const char* v = std::getenv("VEMTO_TEST_PUSH_ON_SIGUSR1");
  return v && *v;
}

// Whichever thread the signal lands on, it only wakes the push thread.
void on_signal(int) {
  const char one = 1;
  [[maybe_unused]] const auto n = ::write(push_pipe[1], &one, 1);
}

}  // namespace

void start_test_push(StudioBackend& backend) {
  if (!wanted() || ::pipe(push_pipe) != 0) return;
  std::thread([&backend] {
    char byte;
    for (int n = 1; ::read(push_pipe[0], &byte, 1) == 1; ++n) {
      // Text that only survives when written as JSON: quotes, a backslash, a closing
      // script tag and non-ASCII letters.
      const json record = {{"n", n}, {"text", "Nạp tiền \"xong\" \\ </script> ✓"}};
      backend.run_in_page("window.onTestPush && window.onTestPush(" +
                          write_json(record, JsonStyle::CompactAscii) + ")");
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace vemto

#else

namespace vemto {
void start_test_push(StudioBackend&) {}
}  // namespace vemto

#endif

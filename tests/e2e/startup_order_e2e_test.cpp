// The start-up work of the real program (catalogue sync, release check) waits until the
// page has loaded, so it does not compete with the window's first paint; it still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/studio_session.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

double epoch_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

class StartupOrderE2E : public StudioSessionTest {};

TEST_F(StartupOrderE2E, StartUpWorkBeginsAfterThePageHasLoaded) {
  struct Watched {
    std::string path;
    fake::FakeReply reply;
    std::atomic<double> first_ms{0};
  };
  std::vector<Watched> watched(2);
  watched[0].path = "/v1/models/media";
  watched[0].reply = fake::FakeReply::json(200, fake::FakeService::default_catalogue());
  watched[1].path = "/downloads/vemto-studio/version.json";
  watched[1].reply = fake::FakeReply::error(404, "no release");
  for (auto& w : watched) {
    svc_.route("GET", w.path, [&w](const fake::FakeRequest&) {
      double none = 0;
      w.first_ms.compare_exchange_strong(none, epoch_ms());
      return w.reply;
    });
  }

  ASSERT_NO_FATAL_FAILURE(start("startup_order"));
  for (const auto& w : watched)
    EXPECT_TRUE(svc_.wait_for("GET", w.path, 1, std::chrono::seconds(30)))
        << w.path << " was never asked for";

  const json loaded = eval(
      "(function () { var n = performance.getEntriesByType('navigation')[0];"
      " return n && n.loadEventStart > 0 ? performance.timeOrigin + n.loadEventStart : 0; })()");
  ASSERT_TRUE(loaded.is_number());
  const double loaded_ms = loaded.get<double>();
  ASSERT_GT(loaded_ms, 0) << "the page never reached its load event";
  for (const auto& w : watched) {
    const double asked = w.first_ms.load();
    ASSERT_GT(asked, 0) << w.path;
    // Both clocks are the machine's own; a millisecond for the page's rounding.
    EXPECT_GE(asked, loaded_ms - 1)
        << w.path << " was asked for " << (loaded_ms - asked) << " ms before the page loaded";
  }
}

}  // namespace
}  // namespace vemto::e2e

#include "core/timing.h"

#include <cstdlib>

namespace vemto {

namespace {

// Test builds let the end-to-end tests shorten the top-up watch's pace of the real
// program; release builds never read it.
void apply_test_overrides([[maybe_unused]] Durations& d) {
#ifdef VEMTO_ALLOW_SITE_ENV
  if (const char* v = std::getenv("VEMTO_TEST_TOPUP_WATCH_MS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end == '\0' && ms > 0) d.topup_watch_interval = Millis(ms);
  }
#endif
}

}  // namespace

Durations program_durations() {
  Durations d;
  apply_test_overrides(d);
  return d;
}

}  // namespace vemto

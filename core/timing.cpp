#include "core/timing.h"

namespace vemto {

Durations& durations() {
  static Durations d;
  return d;
}

}  // namespace vemto

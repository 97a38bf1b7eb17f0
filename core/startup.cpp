#include "core/startup.h"

namespace vemto {

void module_startup(int, char**) {}

}  // namespace vemto

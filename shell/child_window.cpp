#include <cstdlib>

#include "core/startup.h"

namespace vemto {

void run_child_window(const std::string&, const std::string&) { std::_Exit(1); }

}  // namespace vemto

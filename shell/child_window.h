// The child-window mode of the program ("--webview" address [folder]): the top-up window.
#pragma once

#include <string>

namespace vemto {

// Shows one address in a window of its own and ends the process when it closes.
[[noreturn]] void run_child_window(const std::string& address, const std::string& storage_dir);

}  // namespace vemto

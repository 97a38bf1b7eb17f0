// Module start-up: runs once, from the launcher, before anything else of the studio.
#pragma once

#include <string>

namespace vemto {

// Reads the command line; the child-window mode ("--webview" address [folder]) never
// returns. Otherwise fixes the constants, creates the data folder and migrates old files.
void module_startup(int argc, char** argv);

// Shows one address in a window of its own and ends the process when it closes.
[[noreturn]] void run_child_window(const std::string& address, const std::string& storage_dir);

}  // namespace vemto

// Module start-up: runs once, from the launcher, before anything else of the studio.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vemto {

// Fixes the constants, creates the data folder and migrates old files; the launcher has
// already sent the child-window mode ("--webview" address [folder]) to its window.
// A data folder that cannot be created throws (std::filesystem::filesystem_error).
void module_startup(int argc, char** argv);

// The address and storage folder ("" when none) of a child-window command line: more
// than two entries and argv[1] exactly "--webview". nullopt for a normal start.
std::optional<std::pair<std::string, std::string>> child_window_args(int argc,
                                                                     const char* const* argv);

// Everything module_startup does after the command line, with the data folder and the
// program's folders given instead of found: the constants, the data folder (created),
// the data-file paths, the migration from script_dir and the built-in catalogues.
// Lets tests and tools run the studio in a temporary home without starting a process.
void startup_with_folders(const std::string& app_dir, const std::string& script_dir,
                          const std::string& res_dir);

// The service root: the build's address, or $VEMTO_SITE when the build allows it
// (test builds only); trailing "/" removed.
std::string site_address();
bool site_env_allowed();

// Folder of the running executable (from /proc/self/exe).
std::string program_dir();

// The packaged resource folder "<script_dir>/../share/vemto-studio" when it exists (an
// installed layout: bin/ beside share/), else script_dir itself (a build tree, where the
// logo files lie beside the program).
std::string resource_dir(const std::string& script_dir);

}  // namespace vemto

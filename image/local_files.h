// The rules of the local-file calls that need no system: dialog filters by file name,
// and which program shows a file or folder on which system.
#pragma once

#include <string>
#include <vector>

#include "backend/window_host.h"

namespace vemto {

// The filters of the picture pickers.
std::vector<FileFilter> image_pick_filters();

// The filters of the save dialog for a file with this extension (as lower_extension
// gives it): pictures are offered as images, everything else as video.
std::vector<FileFilter> save_filters(const std::string& ext);

// What shows a target: a program with its arguments, or the system's default open action
// of a path (Windows), or, first, the file manager's own "show selected" (Linux).
struct RevealStep {
  enum class Kind { Run, OpenDefault, ShowSelected };
  Kind kind = Kind::Run;
  std::vector<std::string> argv;  // Run
  std::string path;               // OpenDefault, ShowSelected
};

// The steps for `target` on `platform` ("win32", "darwin", "linux", ...), tried in order
// until one succeeds. `is_file`: the target is an existing regular file.
std::vector<RevealStep> reveal_steps(const std::string& platform, const std::string& target,
                                     bool is_file);

// A path in Windows' normal form: "\" separators, "." and ".." parts resolved, the drive
// or share kept.
std::string windows_normal_path(const std::string& path);

}  // namespace vemto

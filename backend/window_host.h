// The window the backend talks to, as a small seam: the shell implements it on the web
// view, tests fake it. The window lives until the process ends.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace vemto {

// One entry of a dialog's file-type list: the text the user sees and the name patterns
// it stands for ("*" is every file). Patterns are matched in any letter case.
struct FileFilter {
  std::string text;
  std::vector<std::string> patterns;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Runs a short script in the page from any thread. A failed evaluation is ignored;
  // callers never wait for the page.
  virtual void evaluate_js(const std::string& script) = 0;

  // Native dialogs. Each blocks the calling thread until the user answers and gives what
  // the dialog chose: a list of paths, or (save dialog) a path as text or a list whose
  // first element is the path; null, an empty text or an empty list when cancelled.
  // A host without dialogs answers every one as cancelled. `filters` are in the order
  // shown; the first is selected.
  virtual json folder_dialog(const std::string& start_folder) { return nullptr; }
  virtual json open_dialog(bool multiple, const std::vector<FileFilter>& filters) {
    return nullptr;
  }
  virtual json save_dialog(const std::string& proposed_name,
                           const std::vector<FileFilter>& filters) {
    return nullptr;
  }
};

}  // namespace vemto

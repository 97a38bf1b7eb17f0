// The native file dialogs of the studio window (GtkFileChooserNative). Callable from any
// thread: a worker's request is shown on the main thread and the worker waits for the
// user's answer.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "backend/window_host.h"
#include "core/json.h"

namespace vemto {

// Answers as WindowHost's dialogs do: a list of chosen paths (the save dialog: the path as
// text), null when cancelled.
json run_folder_dialog(GtkWindow* parent, const std::string& start_folder);
json run_open_dialog(GtkWindow* parent, bool multiple, const std::vector<FileFilter>& filters);
json run_save_dialog(GtkWindow* parent, const std::string& proposed_name,
                     const std::vector<FileFilter>& filters);

// GTK 3 matches name patterns case-sensitively: "*.png" becomes "*.[pP][nN][gG]", so
// "PHOTO.PNG" is offered too. A "[" of the name is matched literally.
std::string any_case_pattern(const std::string& pattern);

}  // namespace vemto

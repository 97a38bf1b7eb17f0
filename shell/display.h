// Opening the desktop session before any window is made.
#pragma once

#include <string>

namespace vemto {

// gtk_init_check; without a usable display prints one line saying so and ends the
// process with status 1, before anything else has started.
void open_display_or_exit();

// True when the machine has a GPU this user may draw with: a DRM render node under
// `dev_dir`/dri, or the device of a driver that offers none. Without one, the web view's
// compositing runs on software GL.
bool has_gpu(const std::string& dev_dir = "/dev");

}  // namespace vemto

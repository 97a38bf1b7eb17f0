// Opening the desktop session before any window is made.
#pragma once

namespace vemto {

// gtk_init_check; without a usable display prints one line saying so and ends the
// process with status 1, before anything else has started.
void open_display_or_exit();

}  // namespace vemto

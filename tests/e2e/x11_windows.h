// The program's top-level windows as the X server sees them: titles, sizes, and the
// close request a window manager sends when the user clicks the close button.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace vemto::e2e {

struct XWindowInfo {
  unsigned long id = 0;
  std::string title;  // _NET_WM_NAME (UTF-8), else WM_NAME
  int width = 0, height = 0;
  bool mapped = false;
};

// Every mapped top-level window on the display ($DISPLAY).
std::vector<XWindowInfo> top_level_windows();

// Waits until a mapped window with exactly this title exists.
std::optional<XWindowInfo> wait_for_window(const std::string& title,
                                           std::chrono::milliseconds deadline);

// Sends WM_DELETE_WINDOW, as a window manager does for the close button.
bool request_close(unsigned long id);

// Opens $DISPLAY with errors about windows that no longer exist made harmless: a window
// listed a moment ago may close before it is asked about, and Xlib's own handler would
// end the whole test program. Such a call then simply fails. Null when it cannot open.
::_XDisplay* open_x_display();

}  // namespace vemto::e2e

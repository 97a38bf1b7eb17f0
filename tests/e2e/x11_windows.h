// The program's top-level windows as the X server sees them: titles, sizes, and the
// close request a window manager sends when the user clicks the close button.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace vemto::e2e

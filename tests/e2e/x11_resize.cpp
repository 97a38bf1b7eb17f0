/*
 * Asks the X server to resize a window over a connection opened for this one call, where true
 * means the request was sent, not that the size changed.
 */
#include "tests/e2e/x11_resize.h"

#include <X11/Xlib.h>

#include "tests/e2e/x11_windows.h"

namespace vemto::e2e {

bool resize_window(unsigned long id, int width, int height) {
  Display* d = open_x_display();
  if (!d) return false;
  XResizeWindow(d, id, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace vemto::e2e

// Resizing a top-level window as a user dragging its edge would (no window manager runs
// on the test display, so the request goes to the X server itself).
#pragma once

namespace vemto::e2e {

bool resize_window(unsigned long id, int width, int height);

}  // namespace vemto::e2e

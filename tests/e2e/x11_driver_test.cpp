// The driver's own X calls: a window can close between being listed and being asked
// about, and that must never end the test program.
#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool) break its headers.
#include <X11/Xlib.h>

#include "tests/e2e/x11_resize.h"
#include "tests/e2e/x11_windows.h"

namespace vemto::e2e {
namespace {

TEST(XDriver, AWindowThatIsGoneIsAFailedCallNotAnEndOfTheProgram) {
  Display* d = open_x_display();
  ASSERT_NE(d, nullptr);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 40, 30, 0, 0, 0);
  XDestroyWindow(d, w);
  XSync(d, False);
  // Xlib's own handler would exit here, with the whole run.
  EXPECT_TRUE(resize_window(w, 80, 60));
  XWindowAttributes a;
  EXPECT_EQ(XGetWindowAttributes(d, w, &a), 0);
  XCloseDisplay(d);
  EXPECT_NO_FATAL_FAILURE(top_level_windows());
}

}  // namespace
}  // namespace vemto::e2e

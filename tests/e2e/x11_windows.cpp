/*
 * Looks at and closes other programs' windows through short-lived X connections, one for each
 * call. open_x_display gives every function its connection and puts an error handler in place
 * first, so a window that vanishes between two calls makes the call fail instead of ending the
 * process. wait_for_window polls the full list from top_level_windows.
 */
#include "tests/e2e/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <mutex>
#include <thread>

namespace vemto::e2e {

namespace {

XErrorHandler xlib_handler = nullptr;

// Errors about vanished windows are swallowed, and the failed call then reports through its return
// value. Others go to the handler that was there before.
int ignore_gone_windows(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
  return xlib_handler ? xlib_handler(d, e) : 0;
}

std::string title_of(Display* d, Window w) {
  Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // A window without the property also gives Success, so the data and its length are checked too;
  // the older name is tried after that.
  if (XGetWindowProperty(d, w, net_wm_name, 0, 4096, False, utf8, &type, &format, &n, &after,
                         &data) == Success &&
      data && n > 0)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) out = name;
    if (name) XFree(name);
  }
  return out;
}

}  // namespace

Display* open_x_display() {
  // The handler is process-wide and must be set once: a second call would get this handler back as
  // the "previous" one, and it would call itself without end.
  static std::once_flag once;
  std::call_once(once, [] { xlib_handler = XSetErrorHandler(ignore_gone_windows); });
  return XOpenDisplay(nullptr);
}

std::vector<XWindowInfo> top_level_windows() {
  std::vector<XWindowInfo> out;
  Display* d = open_x_display();
  if (!d) return out;
  Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, children[i], &a)) continue;
      XWindowInfo info;
      info.id = children[i];
      info.title = title_of(d, children[i]);
      info.width = a.width;
      info.height = a.height;
      info.mapped = a.map_state == IsViewable;
      if (info.mapped && !info.title.empty()) out.push_back(info);
    }
    if (children) XFree(children);
  }
  XCloseDisplay(d);
  return out;
}

std::optional<XWindowInfo> wait_for_window(const std::string& title,
                                           std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The look comes before the clock, so a zero deadline still checks once.
  do {
    for (const auto& w : top_level_windows())
      if (w.title == title) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

bool request_close(unsigned long id) {
  Display* d = open_x_display();
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // True means the message was sent, not that the window closed.
  const bool ok = XSendEvent(d, id, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return ok;
}

}  // namespace vemto::e2e

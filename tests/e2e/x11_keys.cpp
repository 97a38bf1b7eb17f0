#include "tests/e2e/x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/e2e/x11_windows.h"

namespace vemto::e2e {

namespace {

using Clock = std::chrono::steady_clock;

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open_display() {
  DisplayPtr d(open_x_display());
  if (!d) return d;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d.get(), &event, &error, &major, &minor)) d.reset();
  return d;
}

// A key of the map and whether Shift must be held to get the keysym from it.
struct KeyStroke {
  KeyCode code = 0;
  bool shift = false;
};

bool stroke_for(Display* d, KeySym sym, KeyStroke& out) {
  const KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return false;
  out.code = code;
  // The plain level first: '/' and '.' sit on unshifted keys, 'A' and '_' on shifted ones.
  if (XkbKeycodeToKeysym(d, code, 0, 0) == sym) {
    out.shift = false;
  } else if (XkbKeycodeToKeysym(d, code, 0, 1) == sym) {
    out.shift = true;
  } else {
    return false;
  }
  return true;
}

// Some servers' maps name the lower-case letter only; an upper-case one is its key
// with Shift.
bool stroke_for_char(Display* d, char c, KeyStroke& out) {
  const KeySym sym = static_cast<KeySym>(static_cast<unsigned char>(c));
  if (stroke_for(d, sym, out)) return true;
  if (c >= 'A' && c <= 'Z' && stroke_for(d, static_cast<KeySym>(c - 'A' + 'a'), out)) {
    out.shift = true;
    return true;
  }
  return false;
}

// A pause between strokes, so the toolkit sees them as separate presses and its
// completion keeps up with the typing.
void settle(Display* d) {
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(12));
}

void send_stroke(Display* d, const std::vector<KeyCode>& held, KeyCode key) {
  for (KeyCode m : held) XTestFakeKeyEvent(d, m, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    XTestFakeKeyEvent(d, *it, False, CurrentTime);
  settle(d);
}

}  // namespace

unsigned long focused_window() {
  DisplayPtr d(open_x_display());
  if (!d) return 0;
  Window w = 0;
  int revert = 0;
  XGetInputFocus(d.get(), &w, &revert);
  return w == None || w == PointerRoot ? 0 : w;
}

bool focus_window(unsigned long id, std::chrono::milliseconds deadline) {
  DisplayPtr d = open_display();
  if (!d) return false;
  const auto until = Clock::now() + deadline;
  do {
    XWindowAttributes a;
    if (XGetWindowAttributes(d.get(), id, &a) && a.map_state == IsViewable) {
      XRaiseWindow(d.get(), id);
      // The pointer over the window too: with no window manager the server's focus may
      // follow the pointer.
      XTestFakeMotionEvent(d.get(), -1, a.x + a.width / 2, a.y + a.height / 2, CurrentTime);
      XSetInputFocus(d.get(), id, RevertToParent, CurrentTime);
      XSync(d.get(), False);
      Window w = 0;
      int revert = 0;
      XGetInputFocus(d.get(), &w, &revert);
      if (w == id) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < until);
  return false;
}

bool type_text(const std::string& text) {
  DisplayPtr d = open_display();
  if (!d) return false;
  std::vector<KeyStroke> strokes;
  for (char c : text) {
    KeyStroke s;
    if (c < 0x20 || c > 0x7e || !stroke_for_char(d.get(), c, s)) return false;
    strokes.push_back(s);
  }
  const KeyCode shift = XKeysymToKeycode(d.get(), XK_Shift_L);
  for (const KeyStroke& s : strokes) {
    if (s.shift && shift == 0) return false;
    send_stroke(d.get(), s.shift ? std::vector<KeyCode>{shift} : std::vector<KeyCode>{}, s.code);
  }
  return true;
}

bool press_keys(const std::string& combo) {
  DisplayPtr d = open_display();
  if (!d) return false;
  std::vector<KeyCode> held;
  std::string rest = combo;
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos && plus + 1 < rest.size();) {
    const std::string mod = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    KeySym sym = NoSymbol;
    if (mod == "ctrl") sym = XK_Control_L;
    if (mod == "shift") sym = XK_Shift_L;
    if (mod == "alt") sym = XK_Alt_L;
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d.get(), sym);
    if (code == 0) return false;
    held.push_back(code);
  }
  const KeySym sym = XStringToKeysym(rest.c_str());
  const KeyCode key = sym == NoSymbol ? 0 : XKeysymToKeycode(d.get(), sym);
  if (key == 0) return false;
  send_stroke(d.get(), held, key);
  return true;
}

}  // namespace vemto::e2e

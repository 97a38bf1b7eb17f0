// Keystrokes as a user at the keyboard makes them, sent through the X server's test
// extension (XTest) to whichever window holds the input focus.
#pragma once

#include <chrono>
#include <string>

namespace vemto::e2e {

// Gives the window the input focus (raised, pointer over it) and waits until the server
// reports it focused; retried, as a window that was just mapped may refuse it at first.
bool focus_window(unsigned long id, std::chrono::milliseconds deadline);

// Types printable ASCII text key by key (Shift where the keyboard map needs it). False
// when a character has no key on the map; nothing is typed then.
bool type_text(const std::string& text);

// Presses one key with modifiers held, written as "ctrl+l", "ctrl+a", "Return", "Escape"
// (the key's X keysym name after the last "+"; "ctrl", "shift" and "alt" before it).
bool press_keys(const std::string& combo);

// The window that holds the input focus now, 0 when none.
unsigned long focused_window();

}  // namespace vemto::e2e

// The window the backend talks to, as a small seam: the shell implements it on the web
// view, tests fake it. The window lives until the process ends.
#pragma once

#include <string>

namespace vemto {

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Runs a short script in the page from any thread. A failed evaluation is ignored;
  // callers never wait for the page.
  virtual void evaluate_js(const std::string& script) = 0;

  // Native dialogs are added here by the subsystems that need them.
};

}  // namespace vemto

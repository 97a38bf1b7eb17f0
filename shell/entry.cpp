#include "shell/entry.h"

#include <jsc/jsc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/startup.h"
#include "shell/child_window.h"
#include "shell/main.h"

extern "C" int vemto_studio_run(int argc, char** argv) {
  // JavaScriptCore is in this process only for the values the page's messages carry; no
  // script runs here, so its JIT (an executable reservation and the code it generates as
  // the engine starts) is memory for nothing. Set before the engine starts, and through
  // its options rather than the environment, which the web process inherits.
  jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE);
  try {
    // The top-up window's process: nothing of the studio starts in it.
    if (auto child = vemto::child_window_args(argc, argv))
      vemto::run_child_window(child->first, child->second);
    vemto::module_startup(argc, argv);
    vemto::main();
  } catch (const std::exception& e) {
    // Background threads may already run: leave without destructors, with a failure status.
    std::fprintf(stderr, "vemto-studio: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return 0;
}

#include "shell/main.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/startup.h"

int main(int argc, char** argv) {
  try {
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

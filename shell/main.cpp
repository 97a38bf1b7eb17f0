#include "shell/main.h"

#include <cstdio>

namespace vemto {

void main() {
  std::fprintf(stderr, "vemto-studio: the studio window is not there yet.\n");
}

}  // namespace vemto

#include "shell/display.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace vemto {

void open_display_or_exit() {
  if (gtk_init_check(nullptr, nullptr)) return;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland))
    std::fprintf(stderr,
                 "vemto-studio: no display found (DISPLAY and WAYLAND_DISPLAY are unset); "
                 "the studio needs a desktop session.\n");
  else
    std::fprintf(stderr,
                 "vemto-studio: cannot open the display %s; the studio needs a desktop session.\n",
                 display && *display ? display : wayland);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace vemto

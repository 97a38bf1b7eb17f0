#include "shell/display.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vemto {

namespace {

bool can_open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool has_gpu(const std::string& dev_dir) {
  const std::string dri = dev_dir + "/dri";
  if (DIR* d = ::opendir(dri.c_str())) {
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).rfind("renderD", 0) == 0 && can_open(dri + "/" + e->d_name)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return true;
  }
  return can_open(dev_dir + "/nvidia0");
}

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

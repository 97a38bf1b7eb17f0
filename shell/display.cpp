/*
 * Opens the display for GTK or ends the process, and judges from device files alone whether this
 * user can reach a GPU.
 */
#include "shell/display.h"

#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vemto {

namespace {

// Judged without opening it: a driver's open may wake a sleeping GPU, or take seconds
// to bring one up, and this runs before the window shows.
bool may_use(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), R_OK | W_OK) == 0;
}

}  // namespace

bool has_gpu(const std::string& dev_dir) {
  const std::string dri = dev_dir + "/dri";
  if (DIR* d = ::opendir(dri.c_str())) {
    bool found = false;
    while (const dirent* e = ::readdir(d)) {
      // Takes names such as renderD128 and passes over card0. One node the user can both read and
      // write is enough.
      if (std::string_view(e->d_name).rfind("renderD", 0) == 0 && may_use(dri + "/" + e->d_name)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    // A dri folder without a usable node is not the final answer: the nvidia0 device is still
    // tried, as it is when the folder cannot be opened.
    if (found) return true;
  }
  return may_use(dev_dir + "/nvidia0");
}

void open_display_or_exit() {
  if (gtk_init_check(nullptr, nullptr)) return;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to empty text counts as unset, here and when choosing the name to print below.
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

#include "shell/child_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file_io.h"
#include "shell/display.h"
#include "shell/web_storage.h"

namespace vemto {

namespace {

constexpr const char* kChildTitle = "Nạp tiền — Vemto API";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vemto-studio: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

// The top-up window shows the service's own site, so it gets no script bridge at all:
// nothing in that page can reach the studio.
void run_child_window(const std::string& address, const std::string& storage_dir) {
  if (!storage_dir.empty()) {
    // It holds the service site's login: the user's alone, as the main window's is.
    if (!make_private_folder(storage_dir, true))
      fail("cannot create the web storage folder " + storage_dir + ": " + std::strerror(errno));
  }
  open_display_or_exit();

  WebKitWebContext* context =
      storage_dir.empty() ? webkit_web_context_get_default() : persistent_web_context(storage_dir);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!view || !window) fail("cannot create the window");
  gtk_window_set_title(GTK_WINDOW(window), kChildTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 840);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace vemto

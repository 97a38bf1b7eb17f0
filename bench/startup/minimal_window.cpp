// The reference for the start-up benchmark: the least a WebKitGTK program needs to show
// one address in a window, with persistent storage like the studio's.
//   bench_minimal_window ADDRESS STORAGE_FOLDER
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_minimal_window ADDRESS STORAGE_FOLDER\n");
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) return 1;
  const std::string dir = argv[2];
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", (dir + "/data").c_str(),
                                      "base-cache-directory", (dir + "/cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "minimal");
  gtk_window_set_default_size(GTK_WINDOW(window), 1340, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}

#include "shell/main_thread.h"

#include <glib.h>

#include <utility>

namespace vemto {

namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  // g_idle_add_full rather than g_main_context_invoke: the latter runs at once when
  // called on the main thread, which would reply inside the signal that asked.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

}  // namespace vemto

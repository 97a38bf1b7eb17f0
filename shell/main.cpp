#include "shell/main.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/page_api.h"
#include "backend/studio_backend.h"
#include "core/constants.h"
#include "core/file_io.h"
#include "core/timing.h"
#include "shell/display.h"
#include "shell/media_backend.h"
#include "shell/studio_window.h"
#include "shell/test_push.h"
#include "shell/web_storage.h"

namespace vemto {

namespace {

PageCalls page_calls(StudioBackend& backend) {
  PageCalls calls;
  for (const auto& op : page_operations()) calls.names.push_back(op.name);
  calls.call = [&backend](const std::string& op, const json& args) {
    return call_page_operation(backend, op, args);
  };
  calls.poll_parts = [&backend] { return backend.poll_state_parts(); };
  return calls;
}

// The start-up work (wallet, catalogue, release check, resumed jobs) competes with the
// window's first paint for the machine and nothing on that paint needs it: it starts once
// the page's first load has ended, or after a while if that never comes.
void start_work_after_first_load(StudioBackend& backend, StudioWindowOptions& opts) {
  struct Once {
    StudioBackend& backend;
    bool started = false;
    void start() {
      if (started) return;
      started = true;
      backend.start_startup_work();
    }
  };
  auto* once = new Once{backend};  // lives as long as the program, like the backend
  opts.on_first_load = [once] { once->start(); };
  g_timeout_add(
      static_cast<guint>(backend.durations().startup_work_wait.count()),
      +[](gpointer p) {
        static_cast<Once*>(p)->start();
        return G_SOURCE_REMOVE;
      },
      once);
}

}  // namespace

void main() {
  // Without a display nothing can be shown: say so before any background work starts.
  open_display_or_exit();

  // WebKit starts its network process here; it boots while the backend reads its files.
  // The cookies in it hold the service site's login: the folder is the user's alone, also
  // when an older run left it open to others.
  if (!make_private_folder(WEBVIEW_STORE, true))
    throw std::filesystem::filesystem_error("web storage folder", WEBVIEW_STORE,
                                            std::error_code(errno, std::generic_category()));
  WebKitWebContext* context = persistent_web_context(WEBVIEW_STORE);

  // Neither object is ever destroyed: background threads use them until the process ends.
  BackendOptions backend_opts;
  backend_opts.start_threads = false;
  backend_opts.durations = program_durations();
  auto* backend = new StudioBackend(backend_opts);
  const int port = start_backend_media_server(*backend, backend->durations());
  backend->port = port;

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  StudioWindowOptions opts;
  opts.title = APP_NAME + " " + APP_VERSION;
  opts.address = origin + "/";
  opts.origin = origin;
  opts.store_dir = WEBVIEW_STORE;
  opts.context = context;
  start_work_after_first_load(*backend, opts);
  auto* window = new StudioWindow(opts, page_calls(*backend));
  backend->window = window;

  start_test_push(*backend);
  window->show();
  gtk_main();

  // Threads are still running: leave without running any destructor under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace vemto

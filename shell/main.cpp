#include "shell/main.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtk/gtk.h>

#include "backend/page_api.h"
#include "backend/studio_backend.h"
#include "core/constants.h"
#include "shell/display.h"
#include "shell/media_backend.h"
#include "shell/studio_window.h"
#include "shell/test_push.h"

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

}  // namespace

void main() {
  // Without a display nothing can be shown: say so before any background work starts.
  open_display_or_exit();

  // Neither object is ever destroyed: background threads use them until the process ends.
  auto* backend = new StudioBackend();
  const int port = start_backend_media_server(*backend);
  backend->port = port;

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  StudioWindowOptions opts;
  opts.title = APP_NAME + " " + APP_VERSION;
  opts.address = origin + "/";
  opts.origin = origin;
  opts.store_dir = WEBVIEW_STORE;
  auto* window = new StudioWindow(opts, page_calls(*backend));
  backend->window = window;

  std::filesystem::create_directories(WEBVIEW_STORE);
  start_test_push(*backend);
  window->show();
  gtk_main();

  // Threads are still running: leave without running any destructor under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace vemto

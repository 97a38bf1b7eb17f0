// The backend's background threads: detached, never joined, never keeping the program
// alive; the probe hears of each start and end so tests can wait until all is quiet.
#include <cstdio>
#include <exception>
#include <thread>

#include "backend/backend_probe.h"
#include "backend/studio_backend.h"

namespace vemto {

void StudioBackend::start_background_thread(std::function<void()> fn) {
  // The thread holds its own reference to the probe: it may end after the backend.
  std::shared_ptr<BackendProbe> watch = probe;
  if (watch) watch->thread_started();
  try {
    std::thread([watch, fn = std::move(fn)] {
      // A background job reports through the log; nothing may end the process. What
      // escapes it is a fault of ours, so it is at least written down.
      try {
        fn();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vemto-studio: background thread failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "vemto-studio: background thread failed\n");
      }
      if (watch) watch->thread_ended();
    }).detach();
  } catch (...) {
    if (watch) watch->thread_ended();
    throw;
  }
}

}  // namespace vemto

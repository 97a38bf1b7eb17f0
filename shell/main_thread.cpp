#include "shell/main_thread.h"

#include <glib.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VEMTO_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEMTO_TSAN 1
#endif
#endif
#ifdef VEMTO_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vemto {

namespace {

// GLib hands the source over under its own futex locks, which ThreadSanitizer cannot see
// (GLib is not built for it): without telling it, everything the queued work reads would
// look like a race with the thread that queued it.
void handed_over(void* work) {
#ifdef VEMTO_TSAN
  __tsan_release(work);
#endif
}

void taken_over(void* work) {
#ifdef VEMTO_TSAN
  __tsan_acquire(work);
#endif
}

gboolean run_once(gpointer data) {
  taken_over(data);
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
  auto* work = new std::function<void()>(std::move(fn));
  handed_over(work);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, work, destroy);
}

}  // namespace vemto

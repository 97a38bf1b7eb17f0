#include "platform/secret_call.h"

#include <mutex>
#include <vector>

#include "core/timing.h"

namespace vemto {
namespace {

// What abandoned calls leave behind, kept for the life of the process: a late completion
// may still land in it, and it stays reachable, so leak checkers see it was kept on purpose.
void keep_for_good(void* left_behind) {
  static std::mutex guard;
  static auto* kept = new std::vector<void*>;
  std::lock_guard<std::mutex> g(guard);
  kept->push_back(left_behind);
}

struct WaitState {
  GCancellable* cancel;
  bool gave_up = false;
};

GSource* attach_timer(GMainContext* ctx, Millis after, GSourceFunc fn, gpointer data) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(after.count()));
  g_source_set_callback(timer, fn, data, nullptr);
  g_source_attach(timer, ctx);
  return timer;
}

void drop_timer(GSource* timer) {
  g_source_destroy(timer);
  g_source_unref(timer);
}

}  // namespace

SecretCallContext::SecretCallContext(const Durations& d)
    : wait_(d.secret_store_wait), grace_(d.secret_store_grace), ctx_(g_main_context_new()) {
  g_main_context_push_thread_default(ctx_);
}

SecretCallContext::~SecretCallContext() {
  if (result_) g_object_unref(result_);
  if (!abandoned_) {
    // Let what the finished calls left behind (released proxies, their signal hookups)
    // run here; once the context is dropped nothing would ever free it.
    for (int i = 0; i < 64 && g_main_context_iteration(ctx_, FALSE); ++i) {
    }
  }
  g_main_context_pop_thread_default(ctx_);
  // A call left behind still points into the context; it stays, unrun, for good.
  if (!abandoned_) g_main_context_unref(ctx_);
}

bool SecretCallContext::failed(GError*& error) {
  if (!error) return false;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) broken_ = true;
  g_clear_error(&error);
  return true;
}

void SecretCallContext::on_done(GObject*, GAsyncResult* res, gpointer pending) {
  static_cast<Pending*>(pending)->result = G_ASYNC_RESULT(g_object_ref(res));
}

bool SecretCallContext::begin_call() {
  if (result_) g_object_unref(result_);
  result_ = nullptr;
  return !abandoned_;
}

GAsyncResult* SecretCallContext::wait_for(Pending* pending, GCancellable* cancel) {
  WaitState wait{cancel};
  GSource* deadline = attach_timer(
      ctx_, wait_,
      [](gpointer w) -> gboolean {
        g_cancellable_cancel(static_cast<WaitState*>(w)->cancel);
        return G_SOURCE_REMOVE;
      },
      &wait);
  // libsecret does not always end a cancelled call (one waiting on an unlock prompt can
  // wait for the prompt's answer for ever): past this, the caller goes on without it.
  GSource* last = attach_timer(
      ctx_, wait_ + grace_,
      [](gpointer w) -> gboolean {
        static_cast<WaitState*>(w)->gave_up = true;
        return G_SOURCE_REMOVE;
      },
      &wait);
  while (!pending->result && !wait.gave_up) g_main_context_iteration(ctx_, TRUE);
  drop_timer(deadline);
  drop_timer(last);
  g_object_unref(cancel);
  if (!pending->result) {
    abandoned_ = true;
    keep_for_good(pending);  // for the late completion to land in
    return nullptr;
  }
  result_ = pending->result;
  delete pending;
  return result_;
}

}  // namespace vemto

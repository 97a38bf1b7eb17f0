// Asynchronous libsecret calls run to their end, one at a time, on a private main context.
// Unlike the library's synchronous calls each has a deadline, and a call that outlives it
// is given up rather than waited for.
#pragma once

#include <gio/gio.h>

#include "core/timing.h"

namespace vemto {

class SecretCallContext {
 public:
  // Each call waits at most `d.secret_store_wait`, and its cancel `d.secret_store_grace`.
  explicit SecretCallContext(const Durations& d = Durations{});
  ~SecretCallContext();
  SecretCallContext(const SecretCallContext&) = delete;
  SecretCallContext& operator=(const SecretCallContext&) = delete;

  // Clears `error`; true when there was one. Any failure but the deadline's marks the
  // context broken: the store's connection may be what failed.
  bool failed(GError*& error);
  bool broken() const { return broken_; }
  // A call did not end even after its cancel: this context runs no further call.
  bool abandoned() const { return abandoned_; }

  // Starts one call (`start(cancellable, callback, data)`) and returns its result, for the
  // matching _finish function; the result stays valid until the next call of this context.
  // Null when the call was given up (or an earlier one was): there is nothing to finish.
  // At the store wait the call is cancelled; if it has still not ended a grace later, it
  // is left behind.
  template <typename StartCall>
  GAsyncResult* run(StartCall&& start) {
    if (!begin_call()) return nullptr;
    Pending* pending = new Pending;
    GCancellable* cancel = g_cancellable_new();
    start(cancel, &SecretCallContext::on_done, pending);
    return wait_for(pending, cancel);
  }

 private:
  // Where a call's completion lands. Owned by the call: freed once it has been read, and
  // leaked with an abandoned call, whose completion may still come at any time.
  struct Pending {
    GAsyncResult* result = nullptr;
  };
  static void on_done(GObject*, GAsyncResult* res, gpointer pending);
  bool begin_call();
  GAsyncResult* wait_for(Pending* pending, GCancellable* cancel);

  const Millis wait_, grace_;
  GMainContext* ctx_;
  GAsyncResult* result_ = nullptr;
  bool broken_ = false;
  bool abandoned_ = false;
};

}  // namespace vemto

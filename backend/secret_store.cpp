#include "backend/secret_store.h"

#include <libsecret/secret.h>

#include "core/timing.h"

namespace vemto {
namespace {

// Items are found by our own schema and the entry's name; libsecret adds the schema name
// as an attribute, so nothing another program stores can be mistaken for ours.
const SecretSchema* studio_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.vemto.studio";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

GHashTable* attributes_for(const std::string& name) {
  return secret_attributes_build(studio_schema(), "name", name.c_str(), nullptr);
}

// One asynchronous libsecret call run to its end on a private main context. Unlike the
// library's synchronous calls it has a deadline: a store that never answers is cancelled
// after durations().secret_store_wait instead of blocking its caller for good. The private
// context also keeps the call independent of whatever loop the calling thread runs.
class PendingCall {
 public:
  PendingCall() : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(ctx_);
  }
  ~PendingCall() {
    if (result_) g_object_unref(result_);
    g_main_context_pop_thread_default(ctx_);
    g_object_unref(cancel_);
    g_main_context_unref(ctx_);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  GCancellable* cancellable() const { return cancel_; }
  static void on_done(GObject*, GAsyncResult* res, gpointer self) {
    static_cast<PendingCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(res));
  }

  // The finished call's result, which the matching _finish function reads.
  GAsyncResult* wait() {
    GSource* timer = g_timeout_source_new(static_cast<guint>(durations().secret_store_wait.count()));
    g_source_set_callback(
        timer,
        [](gpointer c) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(c));
          return G_SOURCE_REMOVE;
        },
        cancel_, nullptr);
    g_source_attach(timer, ctx_);
    while (!result_) g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return result_;
  }

 private:
  GMainContext* ctx_;
  GCancellable* cancel_;
  GAsyncResult* result_ = nullptr;
};

class LibsecretStore final : public SecretStore {
 public:
  SecretRead get(std::string_view name) override {
    GHashTable* attrs = attributes_for(std::string(name));
    PendingCall call;
    // UNLOCK asks the desktop to unlock a locked keyring; an item still locked afterwards
    // means the user refused, which is not the same as having no entry.
    secret_service_search(nullptr, studio_schema(), attrs,
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                         SECRET_SEARCH_LOAD_SECRETS),
                          call.cancellable(), &PendingCall::on_done, &call);
    GError* error = nullptr;
    GList* items = secret_service_search_finish(nullptr, call.wait(), &error);
    g_hash_table_unref(attrs);
    SecretRead out;
    if (error) {
      g_error_free(error);
      return out;
    }
    out.status = SecretRead::Status::missing;
    bool locked = false;
    for (GList* l = items; l; l = l->next) {
      auto* item = SECRET_ITEM(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (SecretValue* value = secret_item_get_secret(item)) {
        gsize len = 0;
        const gchar* data = secret_value_get(value, &len);
        out.value.assign(data, len);
        out.status = SecretRead::Status::found;
        secret_value_unref(value);
        break;
      }
    }
    g_list_free_full(items, g_object_unref);
    if (!out.found() && locked) out.status = SecretRead::Status::unusable;
    return out;
  }

  bool set(std::string_view name, std::string_view value) override {
    const std::string entry(name);
    GHashTable* attrs = attributes_for(entry);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                           "text/plain");
    const std::string label = "Vemto Studio: " + entry;
    PendingCall call;
    // The default alias is the user's persistent keyring ("login" on most desktops); the
    // "session" collection would forget the secret when the store's daemon stops.
    secret_service_store(nullptr, studio_schema(), attrs, SECRET_COLLECTION_DEFAULT,
                         label.c_str(), secret, call.cancellable(), &PendingCall::on_done,
                         &call);
    GError* error = nullptr;
    const gboolean ok = secret_service_store_finish(nullptr, call.wait(), &error);
    secret_value_unref(secret);
    g_hash_table_unref(attrs);
    if (error) g_error_free(error);
    return ok && !error;
  }

  bool remove(std::string_view name) override {
    GHashTable* attrs = attributes_for(std::string(name));
    PendingCall call;
    secret_service_clear(nullptr, studio_schema(), attrs, call.cancellable(),
                         &PendingCall::on_done, &call);
    GError* error = nullptr;
    // FALSE without an error only means there was nothing to remove.
    secret_service_clear_finish(nullptr, call.wait(), &error);
    g_hash_table_unref(attrs);
    if (!error) return true;
    g_error_free(error);
    return false;
  }

  bool available() override {
    PendingCall call;
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &PendingCall::on_done,
                       &call);
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(call.wait(), &error);
    if (error) g_error_free(error);
    if (!service) return false;
    g_object_unref(service);
    return true;
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store() {
  return std::make_shared<LibsecretStore>();
}

}  // namespace vemto

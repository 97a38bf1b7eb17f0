#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include "platform/secret_call.h"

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

// The object path of the collection behind `alias`; empty when the alias is unset or the
// store cannot be asked.
std::string collection_for_alias(SecretCallContext& calls, const char* alias) {
  GAsyncResult* res = calls.run([alias](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_collection_for_alias(nullptr, alias, SECRET_COLLECTION_NONE, c, cb, data);
  });
  if (!res) return {};
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_finish(res, &error);
  calls.failed(error);
  if (!collection) return {};
  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  g_object_unref(collection);
  return path;
}

template <typename Attempt>
auto retrying(const Durations& d, Attempt attempt) {
  {
    SecretCallContext calls(d);
    auto out = attempt(calls);
    if (!calls.broken()) return out;
  }
  // libsecret keeps one shared connection to the service, with a session opened on the
  // daemon of that time; once that daemon is replaced every call through it fails.
  // Dropping it makes the next call connect afresh; one more try tells a stale
  // connection from a store that really refuses.
  secret_service_disconnect();
  SecretCallContext calls(d);
  return attempt(calls);
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(const Durations& d) : durations_(d) {}
  SecretRead get(std::string_view name) override {
    return retrying(durations_, [&](SecretCallContext& calls) { return get_once(calls, name); });
  }
  bool set(std::string_view name, std::string_view value) override {
    return retrying(durations_,
                    [&](SecretCallContext& calls) { return set_once(calls, name, value); });
  }
  bool remove(std::string_view name) override {
    return retrying(durations_, [&](SecretCallContext& calls) { return remove_once(calls, name); });
  }
  bool available() override {
    return retrying(durations_, [&](SecretCallContext& calls) { return available_once(calls); });
  }

 private:
  static SecretRead get_once(SecretCallContext& calls, std::string_view name) {
    GHashTable* attrs = attributes_for(std::string(name));
    // UNLOCK asks the desktop to unlock a locked keyring; an item still locked afterwards
    // means the user refused, which is not the same as having no entry.
    GAsyncResult* res = calls.run([attrs](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_search(
          nullptr, studio_schema(), attrs,
          static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), c, cb,
          data);
    });
    g_hash_table_unref(attrs);
    SecretRead out;
    if (!res) return out;
    GError* error = nullptr;
    GList* items = secret_service_search_finish(nullptr, res, &error);
    if (calls.failed(error)) return out;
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

  static bool set_once(SecretCallContext& calls, std::string_view name, std::string_view value) {
    // Only the user's default keyring outlives the store's daemon. Without one (a fresh
    // account that never had a login keyring) gnome-keyring quietly files the item in its
    // in-memory "session" collection; calling that a success would let the caller drop its
    // own copy of a secret that is gone at the next login.
    const std::string target = collection_for_alias(calls, SECRET_COLLECTION_DEFAULT);
    if (target.empty() || target == collection_for_alias(calls, SECRET_COLLECTION_SESSION)) {
      return false;
    }
    const std::string entry(name);
    const std::string label = "Vemto Studio: " + entry;
    GHashTable* attrs = attributes_for(entry);
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GAsyncResult* res = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_store(nullptr, studio_schema(), attrs, target.c_str(), label.c_str(), secret,
                           c, cb, data);
    });
    secret_value_unref(secret);
    g_hash_table_unref(attrs);
    if (!res) return false;
    GError* error = nullptr;
    const gboolean ok = secret_service_store_finish(nullptr, res, &error);
    return !calls.failed(error) && ok;
  }

  static bool remove_once(SecretCallContext& calls, std::string_view name) {
    GHashTable* attrs = attributes_for(std::string(name));
    GAsyncResult* res = calls.run([attrs](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_clear(nullptr, studio_schema(), attrs, c, cb, data);
    });
    g_hash_table_unref(attrs);
    if (!res) return false;
    GError* error = nullptr;
    // FALSE without an error only means there was nothing to remove.
    secret_service_clear_finish(nullptr, res, &error);
    return !calls.failed(error);
  }

  static bool available_once(SecretCallContext& calls) {
    GAsyncResult* res = calls.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, data);
    });
    if (!res) return false;
    GError* error = nullptr;
    SecretService* service = secret_service_get_finish(res, &error);
    calls.failed(error);
    if (!service) return false;
    g_object_unref(service);
    return true;
  }

  const Durations durations_;
};

}  // namespace

std::shared_ptr<SecretStore> make_system_secret_store(const Durations& d) {
  return std::make_shared<LibsecretStore>(d);
}

}  // namespace vemto

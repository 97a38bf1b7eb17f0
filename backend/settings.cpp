// The settings record, its file, and the two secrets kept in the credential store.
#include <cstdlib>

#include "backend/studio_backend.h"
#include "core/data_files.h"
#include "core/file_io.h"
#include "core/url.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"

namespace vemto {
namespace {

// The page's last form values, in the order a save first adds them.
constexpr const char* FORM_KEYS[] = {"model",        "prompt",     "opts",
                                     "images",       "use_images", "image_model",
                                     "image_prompt", "image_size", "active_tab"};

std::string plain_text(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void StudioBackend::load_secrets(const std::optional<std::string>& env_api_key) {
  // A plain value of an old settings file comes first, then the store's entry.
  auto read = [&](std::string_view name, const char* plain_key,
                  SecretEntry& entry) -> std::optional<std::string> {
    if (std::string plain = plain_text(cfg, plain_key); !plain.empty()) return plain;
    SecretRead r = secrets->get(name);
    if (r.unusable()) {
      secrets_writer_.store_failed = true;
      entry.read_ok = false;
      return std::nullopt;
    }
    entry.known = r.found() ? r.value : std::string();
    if (r.found() && !r.value.empty()) return r.value;
    return std::nullopt;
  };

  std::optional<std::string> key = read(SECRET_API_KEY, "api_key", secrets_writer_.key_entry);
  if (!key) {
    if (env_api_key) {
      key = env_api_key;
    } else if (const char* env = std::getenv("VEMTO_API_KEY")) {
      key = std::string(env);
    }
  }
  api_key.set(key.value_or(""));
  if (!secrets_writer_.key_entry.read_ok) secrets_writer_.key_entry.fallback = api_key.get();
  session_cookie.set(
      read(SECRET_SESSION_COOKIE, "session_cookie", secrets_writer_.cookie_entry).value_or(""));
}

void StudioBackend::move_plain_secrets() {
  // A plain secret of an old file leaves it once the store holds it, or when it is not to
  // be kept there at all. One the store refused stays in the file as it is, for a later
  // save or start to move: with no working keyring the file is the only copy there is.
  bool refused = false;
  auto move = [&](const char* plain_key, std::string_view name, bool keep, SecretEntry& entry) {
    if (!cfg.contains(plain_key)) return false;
    if (std::string plain = plain_text(cfg, plain_key); keep && !plain.empty()) {
      if (!secrets->set(name, plain)) {
        refused = true;
        return false;
      }
      entry.known = plain;
    }
    cfg.erase(plain_key);
    return true;
  };
  bool changed = move("api_key", SECRET_API_KEY, save_key, secrets_writer_.key_entry);
  changed |= move("session_cookie", SECRET_SESSION_COOKIE, true, secrets_writer_.cookie_entry);
  if (changed) save_json(files.cfg, cfg);
  if (refused) secrets_writer_.store_failed = true;
}

void StudioBackend::drop_moved_plain_secrets(bool key_kept, bool cookie_kept) {
  std::lock_guard<std::mutex> g(settings_guard);
  bool changed = false;
  if (key_kept) changed |= cfg.erase("api_key") > 0;
  if (cookie_kept) changed |= cfg.erase("session_cookie") > 0;
  if (changed) save_json(files.cfg, cfg);
}

bool StudioBackend::store_secrets() {
  // Entries the start could not read: one more read, and once it answers the run takes
  // the saved value, as the start would have, unless the field was changed meanwhile.
  auto read_late = [&](std::string_view name, SecretEntry& entry, Guarded<std::string>& field) {
    if (entry.read_ok) return false;
    SecretRead r = secrets->get(name);
    if (r.unusable()) return false;
    const std::string stored = r.found() ? r.value : std::string();
    entry.known = stored;
    entry.read_ok = true;
    if (stored.empty()) return false;
    return field.update([&](std::string& v) {
      if (v != entry.fallback) return false;
      v = stored;
      return true;
    });
  };
  read_late(SECRET_API_KEY, secrets_writer_.key_entry, api_key);
  if (read_late(SECRET_SESSION_COOKIE, secrets_writer_.cookie_entry, session_cookie))
    http->set_cookie(url_host(site), "vemto_session", session_cookie.get());

  std::string want_key, want_cookie;
  {
    // The values of one finished merge, never a mix of two saves.
    std::lock_guard<std::mutex> g(settings_guard);
    want_key = save_key ? api_key.get() : std::string();
    want_cookie = session_cookie.get();
  }
  auto keep = [&](std::string_view name, const std::string& want, SecretEntry& entry) {
    if (!entry.read_ok) return false;
    if (entry.known && *entry.known == want) return true;
    bool ok = want.empty() ? secrets->remove(name) : secrets->set(name, want);
    if (ok)
      entry.known = want;
    else
      entry.known.reset();
    return ok;
  };
  bool key_ok = keep(SECRET_API_KEY, want_key, secrets_writer_.key_entry);
  bool cookie_ok = keep(SECRET_SESSION_COOKIE, want_cookie, secrets_writer_.cookie_entry);
  drop_moved_plain_secrets(key_ok, cookie_ok);
  return key_ok && cookie_ok;
}

void StudioBackend::write_secrets() {
  // A store call can wait for as long as a keyring takes to be unlocked. The save that
  // finds no writer at work becomes it and writes until no newer save is due; the others
  // only mark theirs due and return, so writes land in the order of the saves and an
  // older value never lands after a newer one.
  std::uint64_t due = 0;
  {
    std::lock_guard<std::mutex> g(secrets_writer_.guard);
    due = ++secrets_writer_.due;
    if (secrets_writer_.writing) return;
    secrets_writer_.writing = true;
  }
  // The writer hands over in the same step that checks for newer saves: a save that
  // came between the check and the hand-over would otherwise never be written.
  bool refused = false;
  try {
    while (true) {
      refused |= !store_secrets();
      std::lock_guard<std::mutex> g(secrets_writer_.guard);
      if (secrets_writer_.due == due) {
        secrets_writer_.writing = false;
        break;
      }
      due = secrets_writer_.due;
    }
  } catch (...) {
    std::lock_guard<std::mutex> g(secrets_writer_.guard);
    secrets_writer_.writing = false;
    throw;
  }
  if (refused) warn_secret_not_kept();
}

void StudioBackend::warn_secret_not_kept() {
  if (secrets_writer_.warned.exchange(true)) return;
  log("Không dùng được kho mật khẩu của hệ thống: API key chỉ được giữ trong lần chạy này.",
      "warn");
}

json StudioBackend::save_config(const json& partial) {
  const SaveResult saved = save_settings(partial);
  write_secrets();
  if (!saved.ok()) return settings_not_saved(saved);
  return json{{"ok", true}};
}

void StudioBackend::save_config_in_background(const json& partial) {
  const SaveResult saved = save_settings(partial);
  start_background_thread([this] { write_secrets(); });
  if (!saved.ok()) settings_not_saved(saved);
}

json StudioBackend::settings_not_saved(const SaveResult& saved) {
  // The earlier file stays and `cfg` keeps the new values for the next save.
  const std::string error = "Không lưu được cài đặt: " + saved.error;
  log(error, "error");
  return json{{"ok", false}, {"error", error}};
}

SaveResult StudioBackend::save_settings(const json& partial) {
  SaveResult saved;
  {
    std::lock_guard<std::mutex> g(settings_guard);
    if (partial.is_object()) {
      if (auto it = partial.find("api_key"); it != partial.end())
        api_key.set(strip_text(text_of(*it)));
      if (auto it = partial.find("save_key"); it != partial.end()) save_key = truthy(*it);
      if (auto it = partial.find("out_dir"); it != partial.end() && truthy(*it)) {
        std::string dir = strip_text(text_of(*it));
        // A folder that cannot be made is refused whole: the run keeps the folder it has.
        if (!make_folder(dir)) throw std::runtime_error("Không tạo được thư mục lưu: " + dir);
        out_dir.set(dir);
        kept_out_dir_.reset();
      }
      for (const char* key : FORM_KEYS)
        if (auto it = partial.find(key); it != partial.end()) cfg[key] = *it;
    }

    std::string current = out_dir.get();
    if (kept_out_dir_ && current != kept_out_dir_->used) kept_out_dir_.reset();
    cfg["out_dir"] = kept_out_dir_ ? kept_out_dir_->saved : current;
    cfg["save_key"] = save_key.load();
    cfg["email"] = user_email.get();

    // No save adds a secret to the file; plain ones of an old file leave it only once
    // the store holds them (drop_moved_plain_secrets).
    saved = save_json(files.cfg, cfg);
  }
  return saved;
}

}  // namespace vemto

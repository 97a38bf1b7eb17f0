// The settings record, its file, and the two secrets kept in the credential store.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "backend/secret_store.h"
#include "backend/studio_backend.h"
#include "core/data_files.h"

namespace fs = std::filesystem;

namespace vemto {
namespace {

// The page's last form values, in the order a save first adds them.
constexpr const char* FORM_KEYS[] = {"model",        "prompt",     "opts",
                                     "images",       "use_images", "image_model",
                                     "image_prompt", "image_size", "active_tab"};

bool make_folder(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  return !ec && fs::is_directory(dir, ec);
}

std::string plain_text(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void StudioBackend::load_secrets(const std::optional<std::string>& env_api_key) {
  // A plain value of an old settings file comes first, then the store's entry.
  auto read = [&](std::string_view name, const char* plain_key,
                  std::optional<std::string>& known) -> std::optional<std::string> {
    if (std::string plain = plain_text(cfg, plain_key); !plain.empty()) return plain;
    SecretRead r = secrets->get(name);
    if (r.unusable()) {
      secret_store_failed_ = true;
      return std::nullopt;
    }
    known = r.found() ? r.value : std::string();
    if (r.found() && !r.value.empty()) return r.value;
    return std::nullopt;
  };

  std::optional<std::string> key = read(SECRET_API_KEY, "api_key", stored_key_);
  if (!key) {
    if (env_api_key) {
      key = env_api_key;
    } else if (const char* env = std::getenv("VEMTO_API_KEY")) {
      key = std::string(env);
    }
  }
  api_key.set(key.value_or(""));
  session_cookie.set(read(SECRET_SESSION_COOKIE, "session_cookie", stored_cookie_).value_or(""));
}

void StudioBackend::move_plain_secrets() {
  bool had_key = cfg.contains("api_key");
  bool had_cookie = cfg.contains("session_cookie");
  if (!had_key && !had_cookie) return;

  // Plain secrets of an old file never stay in the clear: each goes to the store when
  // it should be kept there, and leaves the file in every case. A key the store refused
  // (or one not to be saved) still serves this run from memory.
  bool moved = true;
  if (std::string plain = plain_text(cfg, "api_key"); save_key && !plain.empty()) {
    if (secrets->set(SECRET_API_KEY, plain))
      stored_key_ = plain;
    else
      moved = false;
  }
  if (std::string plain = plain_text(cfg, "session_cookie"); !plain.empty()) {
    if (secrets->set(SECRET_SESSION_COOKIE, plain))
      stored_cookie_ = plain;
    else
      moved = false;
  }
  cfg.erase("api_key");
  cfg.erase("session_cookie");
  save_json(files.cfg, cfg);
  if (!moved) secret_store_failed_ = true;
}

bool StudioBackend::store_secrets() {
  auto keep = [&](std::string_view name, const std::string& want,
                  std::optional<std::string>& known) {
    if (known && *known == want) return true;
    bool ok = want.empty() ? secrets->remove(name) : secrets->set(name, want);
    if (ok)
      known = want;
    else
      known.reset();
    return ok;
  };
  bool key_ok = keep(SECRET_API_KEY, save_key ? api_key.get() : std::string(), stored_key_);
  bool cookie_ok = keep(SECRET_SESSION_COOKIE, session_cookie.get(), stored_cookie_);
  return key_ok && cookie_ok;
}

void StudioBackend::warn_secret_not_kept() {
  if (secret_warned_.exchange(true)) return;
  log("Không dùng được kho mật khẩu của hệ thống: API key chỉ được giữ trong lần chạy này.",
      "warn");
}

json StudioBackend::save_config(const json& partial) {
  bool store_refused = false;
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

    store_refused = !store_secrets();
    // The file never carries a secret, whatever the store did.
    cfg.erase("api_key");
    cfg.erase("session_cookie");
    save_json(files.cfg, cfg);
  }
  if (store_refused) warn_secret_not_kept();
  return json{{"ok", true}};
}

}  // namespace vemto

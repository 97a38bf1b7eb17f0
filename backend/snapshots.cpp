// The two snapshots the page reads: InitState once at start, PollState every poll.
#include "backend/studio_backend.h"
#include "core/catalogues.h"
#include "core/constants.h"
#include "core/logo.h"

namespace vemto {
namespace {

constexpr std::size_t LOG_LINES_TO_PAGE = 120;

// The preferred id when the catalogue lists it, else the catalogue's first id, else "".
std::string default_model(const json& catalogue, const std::string& preferred) {
  if (!catalogue.is_object() || catalogue.empty()) return {};
  if (catalogue.contains(preferred)) return preferred;
  return catalogue.begin().key();
}

// The settings' value of `key` when present (whatever it is), else `fallback`.
json setting(const json& cfg, const char* key, json fallback) {
  auto it = cfg.find(key);
  return it != cfg.end() ? *it : fallback;
}

// The settings' model id when the catalogue still lists it, else the default.
std::string listed_or(const json& cfg, const char* key, const json& catalogue,
                      const std::string& fallback) {
  auto it = cfg.find(key);
  if (it != cfg.end() && it->is_string() && catalogue.contains(it->get<std::string>()))
    return it->get<std::string>();
  return fallback;
}

}  // namespace

namespace {
std::size_t first_sent(const std::deque<json>& logs) {
  return logs.size() > LOG_LINES_TO_PAGE ? logs.size() - LOG_LINES_TO_PAGE : 0;
}

json newest_logs(std::mutex& lock, const std::deque<json>& logs) {
  json out = json::array();
  std::lock_guard<std::mutex> g(lock);
  for (std::size_t i = first_sent(logs); i < logs.size(); ++i) out.push_back(logs[i]);
  return out;
}

// One catalogue as last sent, held so that a catalogue replaced by one of equal address
// can never pass for the old one.
struct SentCatalogue {
  std::shared_ptr<const json> value;
  std::uint64_t version = 0;
};
}  // namespace

// A quiet studio polled every two seconds would otherwise copy its log lines and both
// catalogues into every answer, and the page would parse them again each time.
struct PollCaches {
  std::mutex m;
  std::uint64_t versions = 0;
  std::shared_ptr<const json> logs;
  std::uint64_t logs_version = 0;
  SentCatalogue video_models, image_models;

  StudioBackend::VersionedList newest_logs(std::mutex& lock, const std::deque<json>& all) {
    std::lock_guard<std::mutex> g(m);
    {
      // Comparing the lines costs far less than copying them; any change of the deque
      // (new lines, the oldest dropped, a clear) shows in them.
      std::lock_guard<std::mutex> h(lock);
      const std::size_t start = first_sent(all);
      bool same = logs && logs->size() == all.size() - start;
      for (std::size_t i = 0; same && i < logs->size(); ++i) same = (*logs)[i] == all[start + i];
      if (same) return {logs, logs_version};
    }
    auto fresh = std::make_shared<const json>(vemto::newest_logs(lock, all));
    if (!logs || *logs != *fresh) {
      logs = std::move(fresh);
      logs_version = ++versions;
    }
    return {logs, logs_version};
  }

  StudioBackend::VersionedList catalogue(SentCatalogue& sent,
                                         const std::shared_ptr<const json>& now) {
    std::lock_guard<std::mutex> g(m);
    if (sent.value != now) sent = SentCatalogue{now, ++versions};
    return {sent.value, sent.version};
  }
};

std::shared_ptr<PollCaches> new_poll_caches() {
  return std::make_shared<PollCaches>();
}

json StudioBackend::get_init_state() {
  // One reading of the catalogues for every value that depends on them.
  const Catalogues c = catalogues();
  const std::string dv = default_model(*c.video_models, DEFAULT_VIDEO_MODEL());
  const std::string di = default_model(*c.image_models, DEFAULT_IMAGE_MODEL());

  json s = json::object();
  s["app_name"] = APP_NAME;
  s["app_version"] = APP_VERSION;
  s["video_models"] = *c.video_models;
  s["default_video_model"] = dv;
  s["image_models"] = *c.image_models;
  s["default_image_model"] = di;
  s["models_version"] = c.models_version;
  s["logo"] = _logo_data_uri();
  {
    std::lock_guard<std::mutex> g(settings_guard);
    json conf = json::object();
    conf["api_key"] = api_key.get();
    conf["save_key"] = save_key.load();
    conf["out_dir"] = out_dir.get();
    conf["email"] = user_email.get();
    conf["has_session"] = !session_cookie.get().empty();
    conf["model"] = listed_or(cfg, "model", *c.video_models, dv);
    conf["prompt"] = setting(cfg, "prompt", "");
    conf["opts"] = setting(cfg, "opts", json::object());
    conf["images"] = setting(cfg, "images", json::array());
    conf["use_images"] = truthy(setting(cfg, "use_images", false));
    conf["image_model"] = listed_or(cfg, "image_model", *c.image_models, di);
    conf["image_prompt"] = setting(cfg, "image_prompt", "");
    conf["image_size"] = setting(cfg, "image_size", "1024x1024");
    conf["active_tab"] = setting(cfg, "active_tab", "video");
    s["config"] = std::move(conf);
  }
  add_live_state(s);
  return s;
}

// The six keys both snapshots carry, in the order both send them.
void StudioBackend::add_live_state(json& s) {
  s["wallet"] = wallet.get();
  s["update_info"] = update_info.get();
  s["update_download"] = update_download.get();
  s["video_history"] = _enrich_hist();
  s["image_history"] = _enrich_image_hist();
  s["logs"] = newest_logs(_lock, logs);
}

json StudioBackend::poll_state() {
  PollParts parts = poll_state_parts();
  for (const auto& [key, list] : parts.lists) parts.state[key] = *list.value;
  return std::move(parts.state);
}

StudioBackend::PollParts StudioBackend::poll_state_parts() {
  save_unsaved_histories();
  PollParts parts;
  json& s = parts.state;
  s = json::object();
  s["wallet"] = wallet.get();
  s["update_info"] = update_info.get();
  s["update_download"] = update_download.get();
  s["video_history"] = nullptr;
  s["image_history"] = nullptr;
  parts.lists.emplace_back("video_history", enriched_video_list());
  parts.lists.emplace_back("image_history", enriched_image_list());
  s["logs"] = nullptr;
  parts.lists.emplace_back("logs", poll_caches->newest_logs(_lock, logs));
  s["has_session"] = !session_cookie.get().empty();
  s["email"] = user_email.get();
  const Catalogues c = catalogues();
  s["models_version"] = c.models_version;
  s["video_models"] = nullptr;
  s["image_models"] = nullptr;
  parts.lists.emplace_back("video_models",
                           poll_caches->catalogue(poll_caches->video_models, c.video_models));
  parts.lists.emplace_back("image_models",
                           poll_caches->catalogue(poll_caches->image_models, c.image_models));
  return parts;
}

}  // namespace vemto

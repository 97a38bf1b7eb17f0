// Construction: every field gets its first value, the four data files are read once,
// the output folder is made, the saved login cookie goes back into the HTTP client.
#include "backend/studio_backend.h"

#include <cstdlib>
#include <vector>

#include "backend/data_file_read.h"
#include "backend/local_time.h"
#include "backend/model_prices.h"
#include "backend/wallet_record.h"
#include "core/catalogues.h"
#include "core/constants.h"
#include "core/data_files.h"
#include "core/file_io.h"
#include "core/folders.h"
#include "core/url.h"
#include "platform/http_client.h"
#include "platform/process_starter.h"
#include "platform/secret_store.h"

namespace vemto {
namespace {

std::string or_default(const std::string& v, const std::string& fallback) {
  return v.empty() ? fallback : v;
}

json idle_update_download() {
  return json{{"status", "idle"}, {"percent", 0},    {"downloaded_mb", 0.0},
              {"total_mb", 0.0},  {"speed_mb", 0.0}, {"error", ""}};
}

}  // namespace

StudioBackend::StudioBackend(BackendOptions opts)
    : trackers(std::move(opts.track_wait_observer)),
      durations_(opts.durations),
      image_clock_(std::move(opts.image_clock)),
      system_processes_(make_system_process_starter(durations_)) {
  std::vector<std::string> warnings;  // logged after the start line

  // Steps 1-2: `window` and `port` start empty (member initialisers); one HTTP client.
  http = opts.http ? opts.http : std::make_shared<HttpClient>();
  secrets = opts.secrets ? opts.secrets : make_system_secret_store(durations_);
  probe = opts.probe;
  site = or_default(opts.site, SITE);
  base = site + "/v1";
  files.cfg = or_default(opts.cfg_file, CFG_FILE);
  files.hist = or_default(opts.hist_file, HIST_FILE);
  files.image_hist = or_default(opts.image_hist_file, IMG_HIST_FILE);
  files.models_cache = or_default(opts.models_cache_file, MODELS_CACHE_FILE);

  // Steps 3-5: the data files. A damaged file is set aside, never silently overwritten.
  cfg = read_data_file(files.cfg, DataShape::Map, warnings);
  hist.load(files.hist, read_data_file(files.hist, DataShape::ListOfMaps, warnings));
  image_hist.load(files.image_hist,
                  read_data_file(files.image_hist, DataShape::ListOfMaps, warnings));

  // Step 6: the output folder. A saved folder that cannot be made (a drive not
  // connected) must not stop the program: the run uses the default one and the setting
  // is kept for when the folder is back.
  std::string fallback_dir = or_default(opts.default_out_dir, _default_video_dir());
  std::string wanted;
  if (auto it = cfg.find("out_dir"); it != cfg.end() && it->is_string()) wanted = *it;
  if (wanted.empty()) {
    wanted = fallback_dir;
  } else if (!make_folder(wanted)) {
    warnings.push_back("Không dùng được thư mục lưu " + wanted + ", tạm dùng thư mục " +
                       fallback_dir + ".");
    kept_out_dir_ = KeptOutDir{wanted, fallback_dir};
    wanted = fallback_dir;
  }
  if (!make_folder(wanted)) throw std::runtime_error("Không tạo được thư mục lưu: " + wanted);
  out_dir.set(wanted);

  // Steps 7-9: the secrets, `save_key`, `user_email`, then the move of plain secrets.
  auto sk = cfg.find("save_key");
  save_key = sk == cfg.end() ? true : truthy(*sk);
  if (auto it = cfg.find("email"); it != cfg.end() && it->is_string())
    user_email.set(it->get<std::string>());
  else if (it != cfg.end() && !it->is_null())
    user_email.set(text_of(*it));
  load_secrets(opts.env_api_key);
  move_plain_secrets();

  // Step 10: the saved login cookie, host-only for the service's host.
  if (std::string c = session_cookie.get(); !c.empty())
    http->set_cookie(url_host(site), "vemto_session", c);

  // Step 11: wallet and the rest start in their first state.
  wallet.set(empty_wallet_record(user_email.get(), ""));

  // Steps 12-14: catalogues, prices, counters.
  load_catalogues(warnings);
  _normalize_model_prices();
  models_version = 1;
  update_info.set(nullptr);
  update_download.set(idle_update_download());

  // Step 15: the start line is the first line of the log.
  log("Khởi động Vemto Studio " + APP_VERSION + " sẵn sàng.", "info");
  for (const auto& w : warnings) log(w, "warn");
  if (secrets_writer_.store_failed) warn_secret_not_kept();

  // Step 16.
  if (opts.start_threads) start_startup_work();
}

void StudioBackend::load_catalogues(std::vector<std::string>& warnings) {
  json cache = read_data_file(files.models_cache, DataShape::Map, warnings);
  json video = VIDEO_MODELS();
  json image = IMAGE_MODELS();
  if (cache.is_object() && !cache.empty() && cache.contains("video_models")) {
    const json& v = cache["video_models"];
    if (v.is_object() && !v.empty()) video = v;
    auto im = cache.find("image_models");
    if (im != cache.end() && im->is_object() && !im->empty()) image = *im;
  }
  std::lock_guard<std::mutex> g(catalogue_guard);
  video_models = std::make_shared<const json>(std::move(video));
  image_models = std::make_shared<const json>(std::move(image));
}

void StudioBackend::_normalize_model_prices() {
  std::lock_guard<std::mutex> g(catalogue_guard);
  json fresh = *video_models;
  normalize_catalogue_prices(fresh);
  video_models = std::make_shared<const json>(std::move(fresh));
}

Catalogues StudioBackend::catalogues() const {
  std::lock_guard<std::mutex> g(const_cast<std::mutex&>(catalogue_guard));
  return Catalogues{video_models, image_models, models_version};
}

std::shared_ptr<ProcessStarter> StudioBackend::process_starter() const {
  return processes ? processes : system_processes_;
}

std::time_t StudioBackend::image_clock_now() const {
  return image_clock_ ? image_clock_() : std::time(nullptr);
}

void StudioBackend::run_in_page(const std::string& script) {
  WindowHost* w = window.load();
  if (!w) return;
  try {
    w->evaluate_js(script);
  } catch (...) {
    // A page that cannot take the script is no failure of the work that pushed it.
  }
}

void StudioBackend::report_job_failure(const std::string& text) {
  log(text, "error");
  run_in_page("window.onJobFailed && window.onJobFailed(" +
              write_json(json(text), JsonStyle::CompactAscii) + ")");
}

void StudioBackend::save_unsaved_histories() {
  if (!held_history_lines_.due) return;
  std::lock_guard<std::mutex> g(_lock);
  // The lists did not change, so the poll's cached enrichments stay current.
  hist.retry_save(g);
  image_hist.retry_save(g);
  append_log_lines();
}

}  // namespace vemto

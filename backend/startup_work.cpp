// The work the backend starts at the end of construction: it brings the wallet, the
// catalogue and the release record up to date and follows recent unfinished video jobs
// again, without the window waiting for the network.
#include <mutex>
#include <string>
#include <thread>

#include "backend/studio_backend.h"
#include "core/catalogues.h"
#include "video/part_files.h"

namespace vemto {
namespace {

bool is_final_status(const json& status) {
  // Compared exactly: "Completed" is no final word and its job is followed again.
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return s == "completed" || s == "succeeded" || s == "failed" || s == "error" ||
         s == "cancelled" || s == "canceled";
}

}  // namespace

void StudioBackend::start_startup_work() {
  if (!strip_text(api_key.get()).empty()) start_background_thread([this] { fetch_wallet(true); });
  start_background_thread([this] { sync_media_models(); });
  start_background_thread([this] { check_for_updates(); });
  start_background_thread([this] { _auto_resume_pending(); });
}

void StudioBackend::_auto_resume_pending() {
  // Part files of a run that ended during a download; this run's own are locked.
  remove_stale_part_files(out_dir.get());

  std::this_thread::sleep_for(durations().startup_resume_delay);
  if (strip_text(api_key.get()).empty()) return;

  json newest = json::array();
  {
    std::lock_guard<std::mutex> g(_lock);
    if (hist.is_array())
      for (size_t i = 0; i < hist.size() && i < 5; ++i) newest.push_back(hist[i]);
  }
  for (const auto& entry : newest) {
    if (!entry.is_object()) continue;  // a damaged entry must not stop the others
    const auto id = entry.find("id");
    if (id == entry.end() || !truthy(*id)) continue;
    const auto status = entry.find("status");
    if (status != entry.end() && is_final_status(*status)) continue;
    const auto model = entry.find("model");
    const json chosen =
        model != entry.end() && truthy(*model) ? *model : json(DEFAULT_VIDEO_MODEL());
    _start_track(text_of(*id), chosen, nullptr, false);
  }
}

}  // namespace vemto

/*
 * Carries out the user's actions on jobs that already exist: following one again, pausing its
 * tracker, cancelling it at the service and deleting its entry. The history is read and edited
 * only inside the callbacks given to hist, while logging, thread starts and requests come after
 * those callbacks return. A cancel signals the tracker first and then sends its request from a
 * background thread, so the caller's answer does not wait for the network.
 */
#include <filesystem>
#include <vector>

#include "backend/local_time.h"
#include "backend/studio_backend.h"
#include "core/api_error.h"
#include "core/catalogues.h"
#include "core/json_text.h"
#include "platform/http_client.h"
#include "video/video_job.h"

namespace vemto {
namespace {

// An id that is empty once trimmed names no job: it must neither get an entry nor be
// taken for "every tracker".
bool blank_id(const json& vid) {
  return strip_text(text_or_empty(vid)).empty();
}

// The first entry whose id equals `vid` (values compared as they are), under `_lock`.
template <class List>  // json or const json
auto find_entry(List& hist, const json& vid) -> decltype(&hist) {
  // A history that is not an array counts as having no match; resume_job then replaces it with a
  // fresh array.
  if (!hist.is_array()) return nullptr;
  for (auto& e : hist)
    if (e.is_object() && e.contains("id") && e["id"] == vid) return &e;
  return nullptr;
}

const char* kNoJob = "Không tìm thấy tác vụ.";

// Runs after cancel_job_api has already answered, so the log is the only place its outcome shows:
// no answer, an HTTP status or an exception. The history entry is left as it is.
void send_cancel(StudioBackend& b, const std::string& vid, const json& model) {
  try {
    const Durations& d = b.durations();
    HttpRequest req;
    req.method = "DELETE";
    req.url = video_job_url(b.base, vid, model);
    req.headers = b.headers();
    req.connect_timeout = d.video_connect_timeout;
    req.read_timeout = d.video_cancel_read_timeout;
    HttpResponse resp = b.http->send(req);
    if (!resp.answered()) {
      b.log("Lỗi gửi yêu cầu hủy " + vid + ": " + resp.error_message, "error");
      return;
    }
    b.log(with_quote("DELETE /videos/" + vid + " → HTTP " + std::to_string(resp.status),
                     format_api_error(resp)),
          "warn");
  } catch (const std::exception& e) {
    b.log("Lỗi gửi yêu cầu hủy " + vid + ": " + e.what(), "error");
  }
}

}  // namespace

json StudioBackend::resume_job(const json& vid, const json& model) {
  if (blank_id(vid)) return json{{"ok", true}};
  json chosen;
  // Saved only when a manual entry was added.
  hist.change([&](json& list) {
    json* entry = find_entry(list, vid);
    // The caller's model wins, then the one in the entry; the default serves only an id the
    // history does not hold.
    if (truthy(model)) {
      chosen = model;
    } else if (entry) {
      auto it = entry->find("model");
      chosen = it == entry->end() ? json(nullptr) : *it;
    } else {
      chosen = DEFAULT_VIDEO_MODEL();
    }
    if (entry) return false;
    // _update_hist_item changes existing entries only, so without this one the tracker's status
    // and file path would have nowhere to go.
    json manual = json::object();
    manual["id"] = vid;
    manual["type"] = "video";
    manual["model"] = chosen;
    manual["seconds"] = "";
    manual["aspect_ratio"] = "16:9";
    manual["status"] = "queued";
    manual["progress"] = 0;
    manual["time"] = local_now_text("%Y-%m-%d %H:%M");
    manual["prompt"] = "Theo dõi ID thủ công: " + text_of(vid);
    if (!list.is_array()) list = json::array();
    list.insert(list.begin(), std::move(manual));
    return true;
  });
  log("Đang theo dõi / tải lại video " + text_of(vid) + "...", "info");
  // Without a first wait the tracker asks for the status at once. An id that is already followed
  // gets no second tracker.
  _start_track(text_of(vid), chosen, nullptr, false);
  return json{{"ok", true}};
}

json StudioBackend::stop_job_tracking(const json& vid) {
  const std::string id = truthy(vid) ? text_of(vid) : std::string();
  // A null pointer stands for all trackers. Setting an event ends only the following here; the job
  // goes on at the service.
  for (auto& ev : trackers.stop_events(truthy(vid) ? &id : nullptr)) ev->set();
  return json{{"ok", true}};
}

json StudioBackend::cancel_job_api(const json& vid) {
  if (blank_id(vid)) return json{{"ok", false}, {"error", kNoJob}};
  json model;
  const bool known = hist.read([&](const json& list) {
    const json* entry = find_entry(list, vid);
    if (!entry) return false;
    auto it = entry->find("model");
    // Copied out, since the entry may change or vanish once the read ends and the thread still
    // needs the model.
    model = it == entry->end() ? json(DEFAULT_VIDEO_MODEL()) : *it;
    return true;
  });
  if (!known) return json{{"ok", false}, {"error", kNoJob}};
  stop_job_tracking(vid);
  const std::string id = text_of(vid);
  start_background_thread([this, id, model] { send_cancel(*this, id, model); });
  // Says that the cancel was started, not that the service accepted it.
  return json{{"ok", true}};
}

json StudioBackend::delete_history_item(const json& vid, bool delete_file) {
  // Saved only when an entry matched.
  hist.change([&](json& list) {
    if (!list.is_array()) return false;
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->is_object() && it->contains("id") && (*it)["id"] == vid) {
        // Erasing invalidates the iterator, so the loop must end here.
        list.erase(it);
        return true;
      }
    }
    return false;
  });
  if (delete_file) {
    try {
      namespace fs = std::filesystem;
      // Tried even when no entry matched. A failure here is swallowed, so the caller still gets
      // the updated history.
      const std::string path = video_path_for(vid);
      std::error_code ec;
      if (fs::is_regular_file(path, ec) && fs::remove(path, ec) && !ec)
        log("Đã xóa file video: " + path, "info");
    } catch (...) {
    }
  }
  json answer = json::object();
  answer["ok"] = true;
  answer["video_history"] = _enrich_hist();
  return answer;
}

}  // namespace vemto

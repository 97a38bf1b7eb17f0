/*
 * Follows a job until it succeeds, fails, is stopped or runs out of passes. _start_track registers
 * a stop event under the job's id and starts the thread; _track_worker then repeats a cycle of
 * asking for the status, writing it to the history and acting on it. The registration lasts
 * through the download as well, and TrackerEnd lifts it on the way out so that the id can be
 * followed again.
 */
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "backend/studio_backend.h"
#include "core/api_error.h"
#include "platform/http_client.h"
#include "video/video_job.h"

namespace vemto {
namespace {

// An entry's id against a tracker's id: equal texts; an id the service gave as a
// number matches its text form (trackers carry ids as text).
bool same_id(const json& entry, const std::string& vid) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  if (it == entry.end()) return false;
  if (it->is_string()) return it->get_ref<const std::string&>() == vid;
  // A numeric id 123 matches the tracker's "123", which a plain comparison of JSON values would
  // not.
  return it->is_number() && text_of(*it) == vid;
}

// Runs the tracker's final steps on every way out.
struct TrackerEnd {
  // Both are references, so this object must live inside the call that owns them.
  StudioBackend& b;
  const std::string& vid;
  ~TrackerEnd() {
    // Comes first, so that a slow or failing balance request cannot keep the id registered.
    b.trackers.remove(vid);
    try {
      b.fetch_wallet(true);
    } catch (...) {
    }
  }
};

}  // namespace

void StudioBackend::_start_track(const std::string& vid, const json& model,
                                 const json& initial_status, bool wait_first) {
  auto ev = std::make_shared<Event>();
  // Refused when the id is already registered, which keeps two threads from polling and
  // downloading the same job.
  if (!trackers.add(vid, ev)) return;
  try {
    start_background_thread([this, vid, model, ev, initial_status, wait_first] {
      _track_worker(vid, model, ev, initial_status, wait_first);
    });
  } catch (...) {
    // No thread means no TrackerEnd, so the id must be released here or later starts for it would
    // be refused.
    trackers.remove(vid);
    throw;
  }
}

void StudioBackend::_track_worker(const std::string& vid, const json& model,
                                  std::shared_ptr<Event> stop_ev, const json& initial_status,
                                  bool wait_first) {
  const Durations& d = durations();
  const std::string url = video_job_url(base, vid, model);
  Millis interval = d.track_interval;
  // Stands before the first return, so even the immediate download below ends with the clean-up.
  TrackerEnd end{*this, vid};

  if (is_success_word(initial_status)) {
    _download_video(vid, model);
    return;
  }
  if (wait_first) track_wait(trackers.wait_observer, vid, *stop_ev, interval);

  // Failed requests and 429 answers use up passes too, which bounds the loop when the service
  // stays unreachable. When the passes run out, the entry keeps its last status.
  for (int pass = 0; pass < d.track_max_passes; ++pass) {
    // Looked at once per pass, after the wait, so a stop set during the wait prevents the next
    // request.
    if (stop_ev->is_set()) {
      log("Đã tạm dừng theo dõi " + vid + " (server vẫn tiếp tục xử lý).", "warn");
      return;
    }

    json data;
    try {
      HttpRequest req;
      req.url = url;
      req.headers = headers();
      req.connect_timeout = d.video_connect_timeout;
      req.read_timeout = d.video_status_read_timeout;
      HttpResponse resp = http->send(req);
      if (!resp.answered()) throw std::runtime_error(resp.error_message);
      if (resp.status == 429) {
        // Grows with each 429 and stays at its new length afterwards. If it began at 10 s with a
        // step of 5 s and a cap of 18 s, it would go 15, 18, 18.
        interval = std::min(interval + d.track_backoff_step, d.track_backoff_cap);
        track_wait(trackers.wait_observer, vid, *stop_ev, interval);
        continue;
      }
      if (resp.status >= 400) {
        log(with_quote("Tra tiến độ " + vid + " → HTTP " + std::to_string(resp.status),
                       format_api_error(resp)),
            "warn");
        track_wait(trackers.wait_observer, vid, *stop_ev, interval);
        continue;
      }
      data = resp.parse_body();
      // The parser marks bad JSON instead of throwing; throwing here sends it down the same log,
      // wait and retry path as a network error.
      if (data.is_discarded())
        throw std::runtime_error(with_quote("phản hồi không phải JSON",
                                            quoted_body(resp.body, resp.content_type(), 200)));
    } catch (const std::exception& e) {
      log("Lỗi mạng khi tra tiến độ " + vid + ": " + e.what(), "warn");
      track_wait(trackers.wait_observer, vid, *stop_ev, interval);
      continue;
    }
    // An answer that is JSON but no map leaves the tracker (its final steps still run).
    if (!data.is_object()) return;

    auto st_it = data.find("status");
    // An answer without a status counts as still in progress.
    const json status = st_it == data.end() ? json("processing") : stored_status(*st_it);
    auto pr_it = data.find("progress");
    const json progress = stored_progress(pr_it != data.end() ? &*pr_it : nullptr);
    json fields = json::object();
    fields["status"] = status;
    fields["progress"] = progress;
    _update_hist_item(vid, fields);

    if (is_success_word(status)) {
      log("Video " + vid + " đã hoàn tất 100%! Đang tải file MP4...", "success");
      // Runs on this thread, so the tracker ends only once the download has succeeded or failed.
      _download_video(vid, model);
      return;
    }
    if (is_failure_word(status)) {
      const std::string err = format_api_error(data);
      json failed = json::object();
      failed["status"] = status;
      failed["error"] = err;
      // Adds the reason to the entry, whose status was already written above.
      _update_hist_item(vid, failed);
      log("Tác vụ " + vid + " thất bại: " + err + " (Hệ thống tự hoàn tiền khi job failed).",
          "error");
      return;
    }
    track_wait(trackers.wait_observer, vid, *stop_ev, interval);
  }
}

void StudioBackend::_update_hist_item(const std::string& vid, const json& fields) {
  // Saved even when no entry matched, as every status report is.
  hist.change([&](json& list) {
    if (!list.is_array()) return;
    for (auto& entry : list) {
      if (!same_id(entry, vid)) continue;
      // Only the named keys change; the prompt, time and other values stay. The first match ends
      // the search.
      for (const auto& [k, v] : fields.items()) entry[k] = v;
      break;
    }
  });
}

}  // namespace vemto

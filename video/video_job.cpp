#include "video/video_job.h"

#include <mutex>

#include "backend/studio_backend.h"
#include "core/url.h"

namespace vemto {

std::string video_job_url(const std::string& base, const std::string& vid, const json& model,
                          const std::string& suffix) {
  std::string url = base + "/videos/" + percent_encode(vid) + suffix;
  if (model.is_null()) return url;
  return with_query(url, {{"model", text_of(model)}});
}

namespace {
// Far longer than any status word or progress text the service sends.
constexpr std::size_t kStoredTextChars = 200;
}  // namespace

json stored_status(const json& status) {
  return status.is_structured() ? json(nullptr) : scalar_of(status, kStoredTextChars);
}

json stored_progress(const json* progress) {
  return progress && truthy(*progress) ? scalar_of(*progress, kStoredTextChars) : json(0);
}

bool is_success_word(const json& status) {
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return s == "completed" || s == "succeeded";
}

bool is_failure_word(const json& status) {
  if (!status.is_string()) return false;
  const auto& s = status.get_ref<const std::string&>();
  return s == "failed" || s == "error" || s == "cancelled" || s == "canceled";
}

namespace {

std::mutex observer_mu;
std::shared_ptr<const TrackWaitObserver> observer;

}  // namespace

void set_track_wait_observer(TrackWaitObserver fn) {
  std::lock_guard<std::mutex> g(observer_mu);
  observer = fn ? std::make_shared<const TrackWaitObserver>(std::move(fn)) : nullptr;
}

void track_wait(const std::string& vid, Event& stop_ev, Millis interval) {
  std::shared_ptr<const TrackWaitObserver> watch;
  {
    std::lock_guard<std::mutex> g(observer_mu);
    watch = observer;
  }
  if (watch) (*watch)(vid, interval);
  stop_ev.wait_for(interval);
}

}  // namespace vemto

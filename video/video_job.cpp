/*
 * Builds job addresses, reduces the service's status and progress to values fit for storing, sorts
 * status words into success, failure or neither, and runs a tracker's pause on its stop event.
 * Nothing here keeps state between calls.
 */
#include "video/video_job.h"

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
  // An absent member arrives as a null pointer, so that test has to precede the dereference.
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

void track_wait(const TrackWaitObserver& observer, const std::string& vid, Event& stop_ev,
                Millis interval) {
  if (observer) observer(vid, interval);
  // The result is not passed on, so a caller checks stop_ev itself to learn whether to stop.
  stop_ev.wait_for(interval);
}

}  // namespace vemto

#include "video/video_job.h"

#include <thread>

#include "backend/studio_backend.h"
#include "core/url.h"

namespace vemto {

std::string video_job_url(const std::string& base, const std::string& vid, const json& model,
                          const std::string& suffix) {
  std::string url = base + "/videos/" + percent_encode(vid) + suffix;
  if (model.is_null()) return url;
  return with_query(url, {{"model", model.is_string() ? model.get<std::string>() : text_of(model)}});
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

void StudioBackend::start_video_thread(std::function<void()> fn) {
  video_threads.fetch_add(1);
  try {
    std::thread([this, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // A background job reports through the log; nothing may end the process.
      }
      video_threads.fetch_sub(1);
    }).detach();
  } catch (...) {
    video_threads.fetch_sub(1);
    throw;
  }
}

}  // namespace vemto

// The in-memory log, the only way background work reports to the user.
#include "backend/local_time.h"
#include "backend/studio_backend.h"

namespace vemto {
namespace {
constexpr std::size_t MAX_LOG_LINES = 250;
}

json StudioBackend::log_entry(const json& msg, const std::string& level) {
  return json{{"time", local_now_text("%H:%M:%S")}, {"msg", text_of(msg)}, {"level", level}};
}

void StudioBackend::append_log_line(json entry) {
  logs.push_back(std::move(entry));
  while (logs.size() > MAX_LOG_LINES) logs.pop_front();
}

void StudioBackend::append_log_lines() {
  for (auto& entry : held_log_lines_) append_log_line(std::move(entry));
  held_log_lines_.clear();
  history_work_due_ = hist_save_.unsaved || image_hist_save_.unsaved;
}

void StudioBackend::log(const json& msg, const std::string& level) {
  // Built before taking the lock: the lock covers only the append and the trim.
  json entry = log_entry(msg, level);
  std::lock_guard<std::mutex> g(_lock);
  append_log_lines();  // lines of a failed history save come first: they are older
  append_log_line(std::move(entry));
}

}  // namespace vemto

// The in-memory log, the only way background work reports to the user.
#include "backend/local_time.h"
#include "backend/studio_backend.h"

namespace vemto {
namespace {
constexpr std::size_t MAX_LOG_LINES = 250;
}

void StudioBackend::log(const json& msg, const std::string& level) {
  // Built before taking the lock: the lock covers only the append and the trim.
  json entry{{"time", local_now_text("%H:%M:%S")}, {"msg", text_of(msg)}, {"level", level}};
  std::lock_guard<std::mutex> g(_lock);
  logs.push_back(std::move(entry));
  while (logs.size() > MAX_LOG_LINES) logs.pop_front();
}

}  // namespace vemto

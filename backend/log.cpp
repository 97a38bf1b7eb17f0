// The in-memory log, the only way background work reports to the user.
#include <algorithm>
#include <vector>

#include "backend/local_time.h"
#include "backend/studio_backend.h"
#include "core/api_error.h"

namespace vemto {
namespace {
constexpr std::size_t MAX_LOG_LINES = 250;
// Shorter texts are no real key, and masking them would garble ordinary words.
constexpr std::size_t MIN_MASKED_KEY = 8;
}  // namespace

std::string StudioBackend::without_api_keys(std::string text) const {
  std::vector<std::string> keys = sent_keys_.get();
  keys.push_back(strip_text(api_key.get()));
  // The longest first, so a key that holds another is masked whole.
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& key : keys)
    if (key.size() >= MIN_MASKED_KEY) text = without_secret(std::move(text), key);
  return text;
}

void StudioBackend::append_log_line(json entry) {
  logs.push_back(std::move(entry));
  while (logs.size() > MAX_LOG_LINES) logs.pop_front();
}

void StudioBackend::append_log_lines() {
  for (auto& entry : held_history_lines_.lines) append_log_line(std::move(entry));
  held_history_lines_.lines.clear();
  held_history_lines_.note();
}

void StudioBackend::log(const json& msg, const std::string& level) {
  // Built before taking the lock: the lock covers only the append and the trim. A service
  // may echo the API key in an error text; the page shows every line.
  json entry = make_log_entry(without_api_keys(text_of(msg)), level);
  std::lock_guard<std::mutex> g(_lock);
  append_log_lines();  // lines of a failed history save come first: they are older
  append_log_line(std::move(entry));
}

}  // namespace vemto

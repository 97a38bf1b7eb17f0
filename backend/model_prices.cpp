#include "backend/model_prices.h"

#include <string>

namespace vemto {
namespace {

// The canonical text of a key made only of ASCII digits, or "" when it is not one.
// Texts, not machine integers, so that no length of digits can overflow.
std::string whole_number_key(const std::string& key) {
  if (key.empty()) return {};
  for (char c : key)
    if (c < '0' || c > '9') return {};
  std::size_t first = key.find_first_not_of('0');
  return first == std::string::npos ? std::string("0") : key.substr(first);
}

}  // namespace

void normalize_catalogue_prices(json& video_catalogue) {
  if (!video_catalogue.is_object()) return;
  for (auto& [id, record] : video_catalogue.items()) {
    (void)id;
    if (!record.is_object()) continue;
    auto it = record.find("prices");
    if (it == record.end() || !it->is_object()) continue;
    json fresh = json::object();
    for (auto& [key, value] : it->items()) {
      std::string n = whole_number_key(key);
      // A repeated number keeps the first place and takes the last value.
      if (!n.empty()) fresh[n] = value;
    }
    *it = std::move(fresh);
  }
}

}  // namespace vemto

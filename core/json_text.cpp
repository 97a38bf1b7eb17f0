/*
 * Looks up members and tests texts without throwing on a wrong type or a missing key.
 */
#include "core/json_text.h"

namespace vemto {

const json* find_member(const json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  // Points into `map`, so it holds only while `map` lives unchanged. A member set to null still
  // gives a pointer.
  return it == map.end() ? nullptr : &*it;
}

std::string text_or_empty(const json& v) {
  return truthy(v) ? text_of(v) : std::string();
}

bool starts_with_http_scheme(std::string_view s) {
  auto has_prefix = [&](std::string_view p) {
    if (s.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char c = s[i];
      // Only `s` is lowered, so the prefixes must be lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != p[i]) return false;
    }
    return true;
  };
  return has_prefix("http://") || has_prefix("https://");
}

}  // namespace vemto

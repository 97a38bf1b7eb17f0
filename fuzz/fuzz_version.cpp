// Version comparison against any two texts (split at the first line break): the parts
// are digit runs without leading zeros, and the order is strict.
#include <cstdlib>
#include <string>

#include "core/version.h"

namespace {

void check_parts(const std::vector<std::string>& parts) {
  if (parts.empty()) std::abort();
  for (const auto& p : parts) {
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) std::abort();
    if (p.size() > 1 && p[0] == '0') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string a = text.substr(0, cut);
  const std::string b = cut == std::string::npos ? "" : text.substr(cut + 1);
  check_parts(vemto::parse_version(a));
  check_parts(vemto::parse_version(b));
  const bool ab = vemto::is_newer_version(a, b);
  const bool ba = vemto::is_newer_version(b, a);
  if (ab && ba) std::abort();
  if (vemto::is_newer_version(a, a)) std::abort();
  if (!ab && !ba && vemto::parse_version(a) != vemto::parse_version(b)) std::abort();
  return 0;
}

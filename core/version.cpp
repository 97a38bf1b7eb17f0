/*
 * Compares versions as lists of whole numbers kept as decimal text, so no number is too long to
 * hold. is_newer_version splits both values with parse_version and lets compare_numbers decide
 * pair by pair, which relies on parse_version having dropped the leading zeros.
 */
#include "core/version.h"

namespace vemto {

namespace {

// Compares two whole numbers written without leading zeros.
int compare_numbers(const std::string& a, const std::string& b) {
  // More digits means a larger number: "10" beats "9", although text order says otherwise.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

std::vector<std::string> parse_version(const json& v_str) {
  const std::string text = text_of(v_str);
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    std::size_t nz = text.find_first_not_of('0', i);
    // For a run of zeros alone, the search ends past the run or finds nothing, and one "0" is
    // kept.
    parts.push_back(nz == std::string::npos || nz >= j ? "0" : text.substr(nz, j - nz));
    i = j;
  }
  if (parts.empty()) return {"0", "0", "0"};
  return parts;
}

bool is_newer_version(const json& remote_v, const json& local_v) {
  const auto r = parse_version(remote_v);
  const auto l = parse_version(local_v);
  for (std::size_t k = 0; k < r.size() && k < l.size(); ++k) {
    int c = compare_numbers(r[k], l[k]);
    if (c != 0) return c > 0;
  }
  // With all shared parts equal, the longer list wins: "2.5.0" is newer than "2.5".
  return r.size() > l.size();
}

}  // namespace vemto

/*
 * Turns raw byte counts and elapsed time into the rounded figures shown during a download, and
 * reads the announced length that the percentage depends on.
 */
#include "update/download_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vemto {

double mebibytes_1(std::uint64_t bytes) {
  return round_ndigits(static_cast<double>(bytes) / 1048576.0, 1);
}

json download_progress(std::uint64_t downloaded, std::uint64_t total, double elapsed_s) {
  const double elapsed = std::max(elapsed_s, 0.01);
  const double speed = round_ndigits(static_cast<double>(downloaded) / 1048576.0 / elapsed, 2);
  std::int64_t percent = 50;
  if (total > 0) {
    const double share = static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
    // Truncated, not rounded, so 999 of 1000 bytes show 99; more bytes than announced stay at 100.
    percent = share >= 100.0 ? 100 : static_cast<std::int64_t>(std::trunc(share));
  }
  return json{
      {"percent", percent}, {"downloaded_mb", mebibytes_1(downloaded)}, {"speed_mb", speed}};
}

std::optional<std::uint64_t> parse_content_length(const std::string& value) {
  const std::string v = strip_text(value);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently:
    // 18446744073709551615 is accepted, one more gives nullopt.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace vemto

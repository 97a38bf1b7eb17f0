// The progress figures of a release download, apart from the transfer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"

namespace vemto {

inline constexpr std::size_t kUpdatePieceSize = 131072;

// Mebibytes rounded to 1 decimal, halves to even.
double mebibytes_1(std::uint64_t bytes);

// {"percent", "downloaded_mb", "speed_mb"} after `downloaded` of `total` bytes (0: no
// length announced) in `elapsed_s` seconds (at least 0.01 is used).
json download_progress(std::uint64_t downloaded, std::uint64_t total, double elapsed_s);

// The "content-length" header as a byte count: nullopt when it is not a whole number.
std::optional<std::uint64_t> parse_content_length(const std::string& value);

}  // namespace vemto

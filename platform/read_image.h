// Picture files made small enough to travel as "data:" addresses.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vemto {

// The longest side a read picture keeps, and the JPEG quality it is sent at.
inline constexpr int READ_IMAGE_MAX_SIDE = 1920;
inline constexpr int READ_IMAGE_QUALITY = 90;

// The size a picture of w x h is shrunk to: unchanged when it fits within the longest
// side, else the longer side at the limit and the other in proportion (at least 1).
std::pair<int, int> fitted_size(int w, int h, int max_side = READ_IMAGE_MAX_SIDE);

// The file as an 8-bit RGB JPEG at most READ_IMAGE_MAX_SIDE on either side, decoded at
// the reduced size where the format allows it; nullopt when it is no picture the codec
// can read.
std::optional<std::string> picture_as_small_jpeg(const std::string& path);

// The registered media type for the name's extension; "image/png" when it has none or
// the system knows none for it.
std::string mime_type_for_name(const std::string& path);

}  // namespace vemto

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

// The box a gallery card's picture is shrunk to cover: the card's picture is 105 px high
// and about 210 to 470 px wide (its column is at least 235 px), so never narrower than the
// box's shape, which is all a thumbnail keeps of a higher picture.
inline constexpr int THUMB_BOX_WIDTH = 480;
inline constexpr int THUMB_BOX_HEIGHT = 240;
// The largest picture a thumbnail is made of (about 23,000 x 23,000): past it, decoding
// alone takes the worker too long, and a file claiming more is likely no honest picture.
inline constexpr double THUMB_MAX_PIXELS = 536870912.0;
// The largest a picture may be that is decoded whole before it is shrunk (interlaced PNG,
// progressive JPEG, GIF, HEIF): its full-size pixels sit in the studio's own memory.
inline constexpr double THUMB_MAX_WHOLE_PIXELS = 40000000.0;

// The file's thumbnail for a gallery card (JPEG, or PNG for a picture with transparency),
// shrunk while it is decoded where the format allows it; nullopt when it is no picture the
// codec can read or it is larger than THUMB_MAX_PIXELS (THUMB_MAX_WHOLE_PIXELS for one
// decoded whole).
std::optional<std::string> picture_thumbnail(const std::string& path);

// The registered media type for the name's extension; "image/png" when it has none or
// the system knows none for it.
std::string mime_type_for_name(const std::string& path);

}  // namespace vemto

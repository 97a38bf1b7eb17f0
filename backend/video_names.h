// The rule that names a video job's file: the claim key of the gallery and the stem of
// the MP4 in the output folder.
#pragma once

#include <string>
#include <string_view>

namespace vemto {

// Every character other than ASCII letters, digits, "_", "." and "-" becomes one "_",
// so no id can name a path outside the output folder.
std::string sanitize_video_id(std::string_view id);

}  // namespace vemto

// A small real MP4 for the fake service's video content.
#pragma once

#include <string>

namespace vemto::fake {

const std::string& tiny_mp4();

}  // namespace vemto::fake

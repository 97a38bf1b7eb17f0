// References in a video form that point at this machine. The studio's own media
// addresses (the gallery's and the image stage's sends) become "data:" URIs of their
// files; the service never receives a loopback address, which would only work here.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json.h"

namespace vemto {

class StudioBackend;

// True when `url` is an http or https address whose host is this machine: 127.0.0.0/8
// in any form the address parsers take, "localhost" (and names under it) or an IPv6
// loopback address.
bool is_loopback_address(std::string_view url);

// The request body for `form`, as build_video_payload makes it on the backend's current
// catalogue, after the form's reference images and last frame that name a file the
// media server serves were replaced by that picture as a "data:" URI. Throws
// VideoPayloadError for the first rule that fails, and for any loopback address left
// among the body's reference images and last frame (a file that is no picture is
// left so). `size_out` as for build_video_payload.
json build_video_request(StudioBackend& b, const json& form, std::size_t* size_out = nullptr);

}  // namespace vemto

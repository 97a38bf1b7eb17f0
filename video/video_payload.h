// Turning the page's video form into the service's request body.
#pragma once

#include <stdexcept>
#include <string>

#include "core/json.h"

namespace vemto {

// A form the service must not receive; what() is the message shown to the user.
struct VideoPayloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Checks `form` against its model's record and builds the request body. The record
// comes from `video_models` (the backend's catalogue) when set there, else from
// `builtin_models`. Pure: throws VideoPayloadError with the first rule that fails.
// `size_out`, when given, receives the body's measured size.
json build_video_payload(const json& form, const json& video_models, const json& builtin_models,
                         size_t* size_out = nullptr);

// Size in bytes of the body as it is measured against the limit (compact JSON, UTF-8).
size_t video_body_size(const json& body);

// A copy with every "data:" text shortened for display (the preview's "Body JSON").
json trunc(const json& v);

}  // namespace vemto

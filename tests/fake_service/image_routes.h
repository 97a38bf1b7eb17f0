// The fake service's image endpoints (image_routes.cpp): pictures of each kind, the
// answers that carry them, and the pictures the fake serves at addresses of its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/json.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::fake {

enum class PictureKind { Png, Jpeg, Webp, RiffNotWebp, Gif };

// A picture of that kind; with `size`, padded (or cut) to exactly that many bytes, its
// leading bytes kept. The PNG (96 x 96, a colour ramp) and the GIF (1 x 1) are whole
// pictures a browser shows; the others are only their leading bytes and filler.
std::string fake_picture(PictureKind kind, std::size_t size = 0);
// "png", "jpeg", "webp", "riff", "gif".
std::optional<PictureKind> picture_kind_named(const std::string& name);

// An answer of the image endpoints: {"created", "data": [element]}.
FakeReply image_reply(const vemto::json& element);
// The answer element that carries `bytes` as Base64 under `key`.
vemto::json b64_element(const std::string& bytes, const std::string& key = "b64_json");
// Serves `bytes` at a new address of the fake itself and returns that absolute address.
std::string serve_picture(FakeService& svc, const std::string& bytes);
// How many served pictures were fetched, counting only fetches that carried an
// Authorization header when `with_authorization`.
std::size_t picture_fetches(const FakeService& svc, bool with_authorization = false);

// The answer both endpoints give when nothing is scripted, as the control route takes it:
// {"kind": "png", "field": "b64_json" | "b64Json" | "url" | "both" | "none" |
//  "empty_data" | "not_json", "size": bytes, "status": code, "message": error text,
//  "delay_ms": ms}. Missing keys keep the default (a PNG as "b64_json", at once).
void set_image_answer(FakeService& svc, const vemto::json& plan);

}  // namespace vemto::fake

// GET /v1/models/media: the service's model catalogue.
#include "tests/fake_service/fake_routes.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::fake {

// Two video models that differ on purpose: one with a choice of 5 or 10 seconds, several ratios
// and optional pictures, the other fixed at 4 seconds with exactly one picture and no resolutions
// or multipliers.
vemto::json FakeService::default_catalogue() {
  return vemto::json::parse(R"({
    "ok": true,
    "video_models": {
      "vemto/fake-video": {
        "label": "Fake Video 1", "badge": "Thử nghiệm",
        "seconds": [5, 10], "default": 5, "fixed_seconds": false,
        "ratios": ["16:9", "9:16", "1:1"], "res": ["720p", "1080p"],
        "min_refs": 0, "max_refs": 2, "ref_note": "0–2 ảnh",
        "audio": true, "ref_audios": false, "last_frame": false, "input_video": false,
        "prices": {"5": 10000, "10": 20000},
        "res_multipliers": {"720p": 1, "1080p": 1.5}
      },
      "vemto/fake-fixed": {
        "label": "Fake Fixed", "badge": "4 giây",
        "seconds": [4], "default": 4, "fixed_seconds": true,
        "ratios": ["16:9"], "res": [],
        "min_refs": 1, "max_refs": 1, "ref_note": "Cần đúng 1 ảnh",
        "audio": false, "ref_audios": false, "last_frame": true, "input_video": false,
        "prices": {"4": 5000}
      }
    },
    "image_models": {
      "vemto/fake-image": {
        "label": "Fake Image", "badge": "Nhanh", "desc": "Ảnh thử nghiệm.",
        "sizes": ["1024x1024", "1536x1024"], "default_size": "1024x1024", "price": 1500
      }
    }
  })");
}

// Replaces the whole body and merges nothing. Requests that read the state after this get the new
// one.
void FakeService::set_catalogue(const vemto::json& body) {
  with_state([&](vemto::json& s) { s["catalogue"] = body; });
}

// Puts the default body into the state, so a reset also undoes set_catalogue. The handler reads
// the state at each request and copies the body under the lock, leaving the reply to be built
// after it is released.
void install_catalogue_routes(FakeService& svc) {
  svc.set_catalogue(FakeService::default_catalogue());
  svc.route("GET", "/v1/models/media", [&svc](const FakeRequest&) {
    vemto::json body;
    svc.with_state([&](vemto::json& s) { body = s["catalogue"]; });
    return FakeReply::json(200, body);
  });
}

}  // namespace vemto::fake

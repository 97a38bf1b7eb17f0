// Keeping the model catalogues in step with the service.
#include <chrono>

#include "backend/model_prices.h"
#include "backend/studio_backend.h"
#include "core/constants.h"
#include "core/data_files.h"
#include "platform/http_client.h"

namespace vemto {
namespace {

// The catalogue is a few dozen KiB; a bound of a few MiB leaves room to grow while an
// answer that would freeze the page (or be cached and freeze every start) is refused.
constexpr std::size_t kMaxCatalogueBody = std::size_t{2} << 20;

double unix_now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

json sync_result(bool ok, const Catalogues& c) {
  return json{{"ok", ok},
              {"video_models", *c.video_models},
              {"image_models", *c.image_models},
              {"version", c.models_version}};
}

// The catalogue of the answer under `key` when it qualifies: a non-empty map.
std::optional<json> qualifying(json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_object() || it->empty()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

json StudioBackend::sync_media_models(bool /*force*/) {
  std::optional<json> video, image;
  try {
    HttpHeaders h;
    h.add("User-Agent", "VemtoVideoStudio/" + APP_VERSION);
    if (std::string key = strip_text(api_key.get()); !key.empty())
      h.add("Authorization", "Bearer " + key);
    HttpRequest req;
    req.url = base + "/models/media";
    req.headers = std::move(h);
    req.connect_timeout = durations().models_connect_timeout;
    req.read_timeout = durations().models_read_timeout;
    req.total_timeout = durations().models_total_timeout;
    req.max_body = kMaxCatalogueBody;
    HttpResponse resp = http->send(req);
    if (resp.ok()) {
      json body = resp.parse_body();
      if (body.is_object() && truthy(body.value("ok", json()))) {
        video = qualifying(body, "video_models");
        image = qualifying(body, "image_models");
      }
    }
  } catch (...) {
    // Every failure of the request ends in the failure answer; nothing is logged.
    video.reset();
    image.reset();
  }
  if (!video && !image) return sync_result(false, catalogues());

  // Readers must never see a catalogue whose price keys are not yet whole numbers.
  if (video) normalize_catalogue_prices(*video);
  Catalogues now;
  {
    std::lock_guard<std::mutex> g(catalogue_guard);
    if (video) video_models = std::make_shared<const json>(std::move(*video));
    if (image) image_models = std::make_shared<const json>(std::move(*image));
    save_json(files.models_cache, json{{"video_models", *video_models},
                                       {"image_models", *image_models},
                                       {"updated_at", unix_now_seconds()}});
    ++models_version;
    now = Catalogues{video_models, image_models, models_version};
  }
  log("Đã cập nhật bảng giá & model trực tuyến (" + std::to_string(now.video_models->size()) +
          " video, " + std::to_string(now.image_models->size()) + " ảnh).",
      "success");
  return sync_result(true, now);
}

json StudioBackend::refresh_media_models() {
  return sync_media_models(true);
}

}  // namespace vemto

/*
 * Shows the body a form would send, built by the same build_video_request as a real submission,
 * without sending it.
 */
#include <exception>

#include "backend/studio_backend.h"
#include "core/catalogues.h"
#include "video/local_refs.h"
#include "video/video_payload.h"

namespace vemto {

json StudioBackend::preview_video_payload(const json& form) {
  size_t size = 0;
  json body;
  try {
    body = build_video_request(*this, form, &size);
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
  json answer = json::object();
  answer["ok"] = true;
  answer["json"] = write_json(vemto::trunc(body), JsonStyle::File);
  // Bytes to units of 1048576, so 1572864 becomes 1.5.
  answer["size_mb"] = round_ndigits(static_cast<double>(size) / 1048576.0, 2);
  return answer;
}

}  // namespace vemto

// The authorisation header and the name of a video job's file.
#include <algorithm>
#include <filesystem>

#include "backend/studio_backend.h"
#include "backend/video_names.h"
#include "core/utf8.h"
#include "platform/http_client.h"

namespace vemto {

std::string sanitize_video_id(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size();) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
      out += keep ? static_cast<char>(c) : '_';
      ++i;
      continue;
    }
    // One "_" per character, however many bytes it takes.
    std::size_t len = 1;
    decode_utf8_at(id, i, len);
    out += '_';
    i += len ? len : 1;
  }
  return out;
}

HttpHeaders StudioBackend::headers() const {
  std::string key = strip_text(api_key.get());
  // Remembered for the log: an error text may echo the key a call used after the field
  // has moved on to another one.
  sent_keys_.update([&](std::vector<std::string>& keys) {
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.push_back(key);
    if (keys.size() > MAX_SENT_KEYS) keys.erase(keys.begin());
  });
  return HttpHeaders{{"Authorization", "Bearer " + key}};
}

std::string StudioBackend::video_path_for(const json& vid) const {
  std::filesystem::path p(out_dir.get());
  p /= sanitize_video_id(text_of(vid)) + ".mp4";
  return p.string();
}

}  // namespace vemto

// The release record and the download's length and progress readers against any
// answer: UpdateInfo keeps its eight keys, a forced release is always an available one,
// and progress stays between 0 and 100.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/version.h"
#include "update/download_progress.h"
#include "update/release_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)vemto::parse_content_length(text);

  vemto::json record = vemto::parse_json(text);
  if (!record.is_discarded() && record.is_object()) {
    for (bool can_install : {true, false}) {
      vemto::json info = vemto::make_update_info(record, "2.5.0", can_install);
      if (info.size() != 8 || !info["available"].is_boolean() || !info["forced"].is_boolean())
        std::abort();
      const bool available = info["available"].get<bool>();
      if (info["forced"].get<bool>() && (!available || !can_install)) std::abort();
      if (available != vemto::is_newer_version(vemto::record_version_text(record), "2.5.0"))
        std::abort();
      (void)vemto::write_json(info, vemto::JsonStyle::CompactAscii);
    }
  }

  if (size >= 24) {
    std::uint64_t done = 0, total = 0;
    double elapsed = 0;
    std::memcpy(&done, data, 8);
    std::memcpy(&total, data + 8, 8);
    std::memcpy(&elapsed, data + 16, 8);
    vemto::json p = vemto::download_progress(done, total, elapsed);
    const vemto::json& percent = p["percent"];
    if (!percent.is_number()) std::abort();
    const double v = percent.get<double>();
    if (!(v >= 0 && v <= 100)) std::abort();
  }
  return 0;
}

// The fake service's release record and release downloads (update_routes.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace vemto::fake {

class FakeService;

inline const std::string kReleaseRecordPath = "/downloads/vemto-studio/version.json";
inline const std::string kReleaseFilesPath = "/downloads/vemto-studio/files/";

// The record the release endpoint answers. By default it names the running version
// "2.5.0", so no update is offered.
void set_release(FakeService& svc, const vemto::json& record);
vemto::json default_release();

// The path (and query) of a generated release file of `size` bytes, with or without a
// length header; `cut_after` announces the whole size and stops after that many bytes.
std::string release_file_path(const std::string& name, std::uint64_t size, bool with_length = true,
                              std::int64_t cut_after = -1, int chunk_delay_ms = 0);

}  // namespace vemto::fake

// The release record's address and the UpdateInfo made from it, apart from the network
// call, so both can be checked on their own.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace vemto {

// The record's address; `unix_seconds` changes with every check so no cache answers
// with an old record.
std::string version_url(const std::string& site, std::int64_t unix_seconds);

// The record's version as text: missing or false-like values give "", blanks trimmed.
std::string record_version_text(const json& record);

// UpdateInfo for `record` (an object). `can_install`: whether this system can install a
// release by itself; only there is a newer release forced on the user.
json make_update_info(const json& record, const std::string& app_version, bool can_install);

// Whether the platform named as the process starter names it can install a release.
bool platform_can_install(const std::string& platform);

}  // namespace vemto

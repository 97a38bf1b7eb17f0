// Small JSON and text helpers of the subsystems that read forms and answers.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace vemto {

// The value under `key` when `map` is a map that has it, else null.
const json* find_member(const json& map, const char* key);

// A form value "as text": unset values (see truthy) give "", others their text form.
std::string text_or_empty(const json& v);

// True when s begins with "http://" or "https://" in any letter case.
bool starts_with_http_scheme(std::string_view s);

}  // namespace vemto

// The value type of every record that crosses the page bridge, the service or the
// data files, and the value rules the whole studio shares. Use these; never
// re-implement truthiness, text forms or rounding locally.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace vemto {

using json = nlohmann::ordered_json;

// False for null, false, 0, 0.0, "", [] and {}; true otherwise.
bool truthy(const json& v);

// A value's text form, as the studio shows it in messages: a text unchanged,
// numbers as the JSON writer writes them (5, 2.5, 1.0), true/false as "True"/"False",
// null as "None", lists and maps as their compact JSON.
std::string text_of(const json& v);

// Rounds to the nearest whole number, halves to the even neighbour.
double round_half_even(double v);

enum class JsonStyle {
  File,          // data files: indent 2, non-ASCII raw, no trailing line end
  Compact,       // one line, ", " and ": " separators, non-ASCII raw
  CompactAscii,  // as Compact, every non-ASCII character as \uXXXX (pushes to the page)
};

// Writes the exact text the studio needs (NaN/Infinity, float forms such as 1.0,
// 1e-05, 1000000000000000.0, 1e+16). Invalid UTF-8 is replaced, never thrown.
std::string write_json(const json& v, JsonStyle style = JsonStyle::Compact);

// Parses one whole JSON value, also accepting NaN, Infinity and -Infinity.
// Returns a discarded value (is_discarded()) on any failure.
json parse_json(const std::string& text);

}  // namespace vemto

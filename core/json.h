// The value type of every record that crosses the page bridge, the service or the
// data files, and the value rules the whole studio shares. Use these; never
// re-implement truthiness, text forms or rounding locally.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vemto {

using json = nlohmann::ordered_json;

// False for null, false, 0, 0.0, "", [] and {}; true otherwise (NaN is true).
bool truthy(const json& v);

// A value's text form, as the studio shows it in messages: a text unchanged,
// numbers as the JSON writer writes them (5, 2.5, 1.0, NaN), true/false as "True"/"False",
// null as "None", lists and maps as their compact JSON (non-ASCII raw).
std::string text_of(const json& v);

// An outside value reduced to one that a record field holds and that always reads back:
// null, true/false and numbers as they are, a text cut to `max_chars` characters, a list
// or map as its text form (cut likewise).
json scalar_of(const json& v, std::size_t max_chars = std::string::npos);

// Rounds to the nearest whole number, halves to the even neighbour. Non-finite values
// come back unchanged.
double round_half_even(double v);

// Rounds to n decimals the way the studio's sizes and prices are rounded: to the
// nearest n-decimal value of the exact binary number, an exact half to even
// (so 2.675 gives 2.67, since 2.675 is stored a little below the half).
double round_ndigits(double v, int n);

// The number with exactly `decimals` digits after a "." (as "%.2f" writes it in the C
// locale), whatever locale the process runs under.
std::string fixed_text(double v, int decimals);

// The shortest text that reads back to the same double, as the data files carry it:
// "1.0", "0.1", "1e-05", "1000000000000000.0", "1e+16", "NaN", "Infinity", "-Infinity".
std::string float_text(double v);

// The text without white space at both ends (ASCII and Unicode spaces alike).
std::string strip_text(std::string_view s);

enum class JsonStyle {
  File,          // data files: indent 2, non-ASCII raw, no trailing line end
  Compact,       // one line, ", " and ": " separators, non-ASCII raw
  CompactAscii,  // as Compact, every non-ASCII character as \uXXXX (pushes to the page)
};

// Writes the exact text the studio needs (NaN/Infinity, float forms such as 1.0,
// 1e-05, 1000000000000000.0, 1e+16). Invalid UTF-8 is replaced, never thrown.
// Only a value that has no JSON form at all (binary, discarded) throws
// std::invalid_argument.
std::string write_json(const json& v, JsonStyle style = JsonStyle::Compact);

// Parses one whole JSON value, also accepting NaN, Infinity and -Infinity. Strict
// otherwise: no comments, no trailing commas, no raw control characters in texts,
// valid UTF-8 only, nothing but white space after the value. A key given twice keeps
// its first place and its last value. Whole numbers beyond 64 bits become doubles.
// Returns a discarded value (is_discarded()) on any failure.
json parse_json(std::string_view text);

}  // namespace vemto

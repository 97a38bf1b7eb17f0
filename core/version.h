// Version numbers of releases, compared number by number.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace vemto {

// The runs of decimal digits in the version's text, left to right, each as a whole
// number written without leading zeros ("007" gives "7"), so runs of any length compare
// exactly. A value that is not text is taken by its text form. No digits: {"0","0","0"}.
std::vector<std::string> parse_version(const json& v_str);

// True exactly when remote_v's numbers form the greater sequence (the first unequal
// number decides; a sequence that extends the other is greater).
bool is_newer_version(const json& remote_v, const json& local_v);

}  // namespace vemto

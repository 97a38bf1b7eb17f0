// Percent coding, query strings and the parts of an address the studio needs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vemto {

// Writes `text` as UTF-8 bytes, keeping ASCII letters, digits and "_", ".", "-", "~"
// (and "/" when `keep_slash`); every other byte becomes "%" and two upper-case
// hexadecimal digits.
std::string percent_encode(std::string_view text, bool keep_slash = false);

// Undoes percent_encode once. A "%" not followed by two hexadecimal digits stays as it
// is; "+" stays "+" (paths do not use the form encoding).
std::string percent_decode(std::string_view text);

// "k1=v1&k2=v2" with keys and values percent-encoded, in the given order; empty for
// no pairs.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);

// `url` with "?" and the query appended ("&" when it already has a query); unchanged
// for no pairs.
std::string with_query(const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& params);

// The host part of an absolute address, in lower case, without port, user or the
// brackets of an IPv6 literal; empty when there is none.
std::string url_host(std::string_view url);

}  // namespace vemto

// The one line of text shown or logged for a failed answer of the service.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vemto {

// From a decoded answer: the error map's message with " | code=..." and " | param=..."
// parts, or the error itself when it is a plain value, or else the first 400 code points
// of the whole answer as compact JSON; written as quoted_text writes it.
std::string format_api_error(const json& resp_or_dict);

// From an HTTP answer: a body that is a JSON map is read as above; any other body gives
// its first 600 code points, decoded by the charset of `content_type` (UTF-8 when none
// or unknown; ISO-8859-1, windows-1252 and US-ASCII are known), as quoted_body writes
// them. Empty body: "".
std::string format_api_error_body(const std::string& body, const std::string& content_type);

// A service's text as a message quotes it: one readable line, each control character
// written as an escape ("\n", "\r", "\t", else "\x" and two hexadecimal digits of
// its code point), ill-formed UTF-8 replaced by U+FFFD.
std::string quoted_text(std::string_view text);

// The first `max_chars` code points of an HTTP body, decoded as decode_body_text does and
// written as quoted_text writes them. Empty body: "".
std::string quoted_body(const std::string& body, const std::string& content_type,
                        std::size_t max_chars);

// `prefix` + ": " + `quote`, or `prefix` alone when there is nothing to quote.
std::string with_quote(std::string prefix, const std::string& quote);

// Decodes an HTTP body to UTF-8 by the charset its Content-Type declares (rules above);
// ill-formed bytes become U+FFFD.
std::string decode_body_text(const std::string& body, const std::string& content_type);

// `text` with every occurrence of `secret` replaced by "***", for an answer that echoes
// back a secret it was sent. An empty secret changes nothing.
std::string without_secret(std::string text, const std::string& secret);

}  // namespace vemto

// The one line of text shown or logged for a failed answer of the service.
#pragma once

#include <string>

#include "core/json.h"

namespace vemto {

// From a decoded answer: the error map's message with " | code=..." and " | param=..."
// parts, or the error itself when it is a plain value, or else the first 400 code points
// of the whole answer as compact JSON.
std::string format_api_error(const json& resp_or_dict);

// From an HTTP answer: a body that is a JSON map is read as above; any other body gives
// its first 600 code points, decoded by the charset of `content_type` (UTF-8 when none
// or unknown; ISO-8859-1, windows-1252 and US-ASCII are known). Empty body: "".
std::string format_api_error_body(const std::string& body, const std::string& content_type);

// Decodes an HTTP body to UTF-8 by the charset its Content-Type declares (rules above);
// ill-formed bytes become U+FFFD.
std::string decode_body_text(const std::string& body, const std::string& content_type);

// `text` with every occurrence of `secret` replaced by "***", for an answer that echoes
// back a secret it was sent. An empty secret changes nothing.
std::string without_secret(std::string text, const std::string& secret);

}  // namespace vemto

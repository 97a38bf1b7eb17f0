// Who may use the script bridge and where the studio's view may go. Kept free of
// WebKit so the rules can be checked on their own.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.h"

namespace vemto {

// True when uri is a document of origin ("http://127.0.0.1:4711"): the origin followed
// by the end, "/", "?" or "#". A longer port or a user-info trick does not pass.
bool same_origin(const std::string& uri, const std::string& origin);

// The studio's view only shows its own origin; blank and srcdoc frames carry no
// address of their own and are let through.
bool navigation_allowed(const std::string& uri, const std::string& origin);

// A message as it comes from the page, {"token", "op", "args"} with the arguments as JSON
// text, with the arguments read into a list (left as they are when they do not parse).
json decode_bridge_message(const std::string& text);

// Why a decoded bridge message is refused, or nothing when it may run. A message is
// {"token": text, "op": text, "args": [...]}; the token is known only to the bridge
// script in the studio's main frame, so a frame or page of any other origin cannot
// produce it. view_uri is the view's address when the message arrived.
std::optional<std::string> bridge_refusal(const json& message, const std::string& token,
                                          const std::string& view_uri, const std::string& origin,
                                          const std::function<bool(const std::string&)>& known_op);

}  // namespace vemto

// Who may use the script bridge and where the studio's view may go. Kept free of
// WebKit so the rules can be checked on their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vemto {

// True when uri is a document of origin ("http://127.0.0.1:4711"): the origin followed
// by the end, "/", "?" or "#". A longer port or a user-info trick does not pass.
bool same_origin(const std::string& uri, const std::string& origin);

// The studio's view only shows its own origin. A blank or srcdoc document would leave
// the window empty with no way back to the studio, so those are refused too. WebKit
// asks this for frames as well without saying which frame; the page has no frames.
bool navigation_allowed(const std::string& uri, const std::string& origin);

// A message as it comes from the page: the JSON text of {"token", "op", "args"}. Read
// with the studio's own reader and its depth limit before anything copies it (copying
// a list nested 100,000 deep overflows the stack); null when it does not parse.
json decode_bridge_message(std::string_view text);

// The calls that only read a snapshot of the backend (the page's start-up and poll):
// they get a lane of their own, never queued behind calls that wait on the network.
bool is_snapshot_call(std::string_view op);

// Why a decoded bridge message is refused, or nothing when it may run. A message is
// {"token": text, "op": text, "args": [...]}; the token is known only to the bridge
// script in the studio's main frame, so a frame or page of any other origin cannot
// produce it. view_uri is the view's address when the message arrived.
std::optional<std::string> bridge_refusal(const json& message, const std::string& token,
                                          const std::string& view_uri, const std::string& origin,
                                          const std::function<bool(const std::string&)>& known_op);

}  // namespace vemto

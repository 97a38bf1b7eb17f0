/*
 * Decides where the view may go and which page messages may run. Both decisions rest on the same
 * origin comparison. A message is first decoded from text, then taken through ordered checks that
 * stop at the first failure, so each later check can rely on the earlier ones.
 */
#include "shell/bridge_policy.h"

#include "backend/page_api.h"

namespace vemto {

bool same_origin(const std::string& uri, const std::string& origin) {
  if (origin.empty() || uri.compare(0, origin.size(), origin) != 0) return false;
  if (uri.size() == origin.size()) return true;
  // The prefix matched and the lengths differ, so uri is longer and this index exists. With an
  // origin ending in :4711, a uri on port 47110 has '0' here and fails.
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool navigation_allowed(const std::string& uri, const std::string& origin) {
  return same_origin(uri, origin);
}

json decode_bridge_message(std::string_view text) {
  json message = parse_json(text);
  // Null is not an object, so bridge_refusal turns unparsable text away.
  if (message.is_discarded()) return nullptr;
  return message;
}

bool is_snapshot_call(std::string_view op) {
  return page_call_lane(op) == CallLane::Snapshot;
}

std::optional<std::string> bridge_refusal(const json& message, const std::string& token,
                                          const std::string& view_uri, const std::string& origin,
                                          const std::function<bool(const std::string&)>& known_op) {
  if (!same_origin(view_uri, origin)) return "the view does not show the studio";
  if (!message.is_object()) return "not a bridge message";
  const auto t = message.find("token");
  // An empty expected token refuses every message, even one whose own token is empty.
  if (t == message.end() || !t->is_string() || token.empty() || t->get<std::string>() != token)
    return "not sent by the studio page";
  const auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return "no operation named";
  if (!known_op(op->get<std::string>())) return "unknown operation";
  const auto args = message.find("args");
  if (args == message.end() || !args->is_array()) return "arguments are not a list";
  return std::nullopt;
}

}  // namespace vemto

#include "shell/script_bridge.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "backend/page_api.h"
#include "shell/bridge_policy.h"
#include "shell/bridge_script.h"
#include "shell/main_thread.h"

namespace vemto {

namespace {

// The threads of each lane. The snapshots are quick: a few keep the poll flowing even
// when a snapshot meets a large history. Local calls answer soon; a few more cover a
// settings save waiting on a locked keyring. The page opens one dialog at a time. The
// network lane takes slow calls to a stalled service, as many as the page may pile up.
constexpr LaneThreads kLaneThreads{.snapshot = 4, .local = 8, .dialog = 4, .network = 16};

void reply_error(WebKitScriptMessageReply* reply, const std::string& message) {
  webkit_script_message_reply_return_error_message(reply, message.c_str());
}

// The reply's value belongs to the context of the message it answers: a context of our
// own for replies corrupts WebKit's allocator, and the studio dies minutes later.
// Plain JSON, so NaN and Infinity (which it has no form for) arrive as null.
std::string plain_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  // JSON text, which the bridge script parses: the channel would not keep key order.
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The message's text; empty for anything but a text, which is then never looked into
// (a deeply nested value would overflow the stack when copied).
std::string message_text(JSCValue* value) {
  if (!jsc_value_is_string(value)) return "";
  char* s = jsc_value_to_string(value);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

std::string listed_poll_text(const StudioBackend::PollParts& parts, const json& have) {
  std::string text = "{\"listed\":1,\"state\":" + plain_text(parts.state) + ",\"lists\":{";
  bool first = true;
  for (const auto& [key, list] : parts.lists) {
    if (!first) text += ',';
    first = false;
    text += plain_text(key) + ":{\"version\":" + std::to_string(list.version);
    const auto held = have.is_object() ? have.find(key) : have.end();
    // The studio's reader keeps small whole numbers signed.
    bool holds = false;
    if (have.is_object() && held != have.end()) {
      if (held->is_number_unsigned())
        holds = held->get<std::uint64_t>() == list.version;
      else if (held->is_number_integer())
        holds = held->get<std::int64_t>() >= 0 &&
                static_cast<std::uint64_t>(held->get<std::int64_t>()) == list.version;
    }
    if (!holds) text += ",\"value\":" + plain_text(list.value ? *list.value : json());
    text += '}';
  }
  return text + "}}";
}

ScriptBridge::ScriptBridge(PageCalls calls, std::string origin)
    : calls_(std::move(calls)),
      origin_(std::move(origin)),
      token_(new_bridge_token()),
      lanes_(new CallLanes(kLaneThreads, page_call_lane)) {}

bool ScriptBridge::known(const std::string& op) const {
  return std::find(calls_.names.begin(), calls_.names.end(), op) != calls_.names.end();
}

void ScriptBridge::attach(WebKitWebView* view) {
  view_ = view;
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kChannel, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kChannel).c_str(),
                   G_CALLBACK(on_message), this);
  const std::string source = bridge_user_script(kChannel, origin_, token_, calls_.names);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
}

gboolean ScriptBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) {
  return static_cast<ScriptBridge*>(self)->handle(value, reply);
}

gboolean ScriptBridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  const json message = decode_bridge_message(message_text(value));
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  const auto refusal = bridge_refusal(message, token_, uri ? uri : "", origin_,
                                      [this](const std::string& op) { return known(op); });
  if (refusal) {
    std::fprintf(stderr, "vemto-studio: bridge call refused: %s\n", refusal->c_str());
    reply_error(reply, "refused: " + *refusal);
    return TRUE;
  }
  const std::string op = message["op"].get<std::string>();
  json args = message["args"];
  // Only a poll that says what it holds gets the listed answer the bridge script unpacks.
  const auto have = message.find("have");
  const bool listed = op == "poll_state" && calls_.poll_parts && have != message.end() &&
                      have->is_object() && args.empty();
  json held = listed ? *have : json();
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  lanes_->post(
      op, [this, op, args = std::move(args), held = std::move(held), listed, reply, context] {
        bool ok = true;
        std::string answer;
        std::string error;
        try {
          answer = listed ? listed_poll_text(calls_.poll_parts(), held)
                          : plain_text(calls_.call(op, args));
        } catch (const std::exception& e) {
          ok = false;
          error = e.what();
        } catch (...) {
          ok = false;
          error = "the operation failed";
        }
        run_on_main([ok, answer = std::move(answer), error = std::move(error), reply, context] {
          if (ok)
            reply_text(reply, context, answer);
          else
            reply_error(reply, error);
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
      });
  return TRUE;
}

}  // namespace vemto

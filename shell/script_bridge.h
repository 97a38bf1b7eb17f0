// The page's way into the backend: window.studio.api in the page, the page-call table
// behind it, each call on a worker thread and its answer back on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/studio_backend.h"
#include "core/json.h"
#include "shell/worker_pool.h"

namespace vemto {

// What the bridge may call: the operation names and how to run one with its
// positional arguments. call may throw; the page then sees a rejected promise.
struct PageCalls {
  std::vector<std::string> names;
  std::function<json(const std::string& op, const json& args)> call;
  // poll_state with its gallery lists apart and versioned, so that a list the page
  // already holds is not sent again. Empty: poll_state goes through `call` whole.
  std::function<StudioBackend::PollParts()> poll_parts;
};

// The answer text of a poll for a page that holds the lists of the versions in `have`
// (a map of list key -> version; anything else counts as holding nothing): the state,
// and each list as {"version"} alone when the page holds that version, else with its
// "value" too. The bridge script puts the lists back into the state.
std::string listed_poll_text(const StudioBackend::PollParts& parts, const json& have);

class ScriptBridge {
 public:
  // origin is "http://127.0.0.1:" + port; only the top frame of that origin gets the bridge.
  ScriptBridge(PageCalls calls, std::string origin);
  ScriptBridge(const ScriptBridge&) = delete;
  ScriptBridge& operator=(const ScriptBridge&) = delete;

  // Registers the message handler and the bridge script on the view's content manager.
  // Call once, on the main thread, before the view loads anything. The bridge lives as
  // long as the view (the program never destroys either).
  void attach(WebKitWebView* view);

  static constexpr const char* kChannel = "studio";

 private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  gboolean handle(JSCValue* value, WebKitScriptMessageReply* reply);
  bool known(const std::string& op) const;

  PageCalls calls_;
  std::string origin_;
  std::string token_;
  WebKitWebView* view_ = nullptr;
  CallLanes* lanes_;
};

}  // namespace vemto

// The page's way into the backend: window.studio.api in the page, the page-call table
// behind it, each call on a worker thread and its answer back on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "shell/worker_pool.h"

namespace vemto {

// What the bridge may call: the operation names and how to run one with its
// positional arguments. call may throw; the page then sees a rejected promise.
struct PageCalls {
  std::vector<std::string> names;
  std::function<json(const std::string& op, const json& args)> call;
};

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

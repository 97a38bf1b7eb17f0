#include "shell/bridge_script.h"

#include <cstdio>
#include <random>

#include "core/json.h"

namespace vemto {

namespace {

// The values go in as JSON literals, never spliced as raw text.
const char kTemplate[] = R"JS((function () {
  'use strict';
  var CHANNEL = @CHANNEL@, ORIGIN = @ORIGIN@, TOKEN = @TOKEN@, OPS = @OPS@;
  if (window !== window.top || location.origin !== ORIGIN) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[CHANNEL];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  function failure(e) {
    throw (e instanceof Error) ? e : new Error(String(e));
  }
  var api = {};
  OPS.forEach(function (op) {
    api[op] = function () {
      try {
        // Both ways the message travels as JSON text: the message channel does not keep
        // the order of an object's keys, and the backend's records depend on it. Text
        // also keeps the studio from copying a deeply nested value before reading it.
        var message = JSON.stringify({token: TOKEN, op: op,
                                      args: Array.prototype.slice.call(arguments)});
        return post(message).then(function (text) {
          return JSON.parse(text);
        }, failure);
      } catch (e) {
        return Promise.reject(e instanceof Error ? e : new Error(String(e)));
      }
    };
  });
  Object.freeze(api);
  window.studio = {api: api, ready: true};
  function announce() { window.dispatchEvent(new Event('studioready')); }
  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', announce, {once: true});
  else
    announce();
})();
)JS";

void put(std::string& text, const std::string& marker, const json& value) {
  const auto at = text.find(marker);
  if (at != std::string::npos) text.replace(at, marker.size(), value.dump(-1, ' ', true));
}

}  // namespace

std::string bridge_user_script(const std::string& channel, const std::string& origin,
                               const std::string& token, const std::vector<std::string>& ops) {
  std::string text = kTemplate;
  put(text, "@CHANNEL@", channel);
  put(text, "@ORIGIN@", origin);
  put(text, "@TOKEN@", token);
  put(text, "@OPS@", json(ops));
  return text;
}

std::string new_bridge_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out;
}

}  // namespace vemto

/*
 * Builds the JavaScript that gives the studio page its calls, and makes the token those calls
 * carry. The template's five markers are filled with JSON literals. In the page, each call posts
 * JSON text to the message channel and parses the text that comes back. A listed call also sends
 * the versions of the lists kept from its last answer, then rebuilds the full answer from new and
 * kept lists. bridge_refusal compares the token in each message with the one it is given, so both
 * sides need the same value.
 */
#include "shell/bridge_script.h"

#include <cstdio>
#include <random>

#include "core/json.h"

namespace vemto {

namespace {

// The values go in as JSON literals, never spliced as raw text.
const char kTemplate[] = R"JS((function () {
  'use strict';
  var CHANNEL = @CHANNEL@, ORIGIN = @ORIGIN@, TOKEN = @TOKEN@, OPS = @OPS@, LISTED = @LISTED@;
  if (window !== window.top || location.origin !== ORIGIN) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers[CHANNEL];
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  function failure(e) {
    throw (e instanceof Error) ? e : new Error(String(e));
  }
  var own = Object.prototype.hasOwnProperty;
  // The last lists each listed answer brought, by key: {version, value}. A poll tells the
  // studio which versions it holds, and lists that are still current do not cross again.
  var kept = {};
  function isMap(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function unpack(op, held, answer) {
    if (!isMap(answer) || answer.listed !== 1 || !isMap(answer.state) || !isMap(answer.lists))
      return answer;
    var next = {}, state = answer.state;
    Object.keys(answer.lists).forEach(function (key) {
      var list = answer.lists[key];
      if (isMap(list) && own.call(list, 'value'))
        next[key] = {version: list.version, value: list.value};
      else if (isMap(list) && own.call(held, key) && held[key].version === list.version)
        next[key] = held[key];
      else
        throw new Error('the studio left out a list the page does not hold: ' + key);
      state[key] = next[key].value;
    });
    kept[op] = next;
    return state;
  }
  var api = {};
  OPS.forEach(function (op) {
    var listed = LISTED.indexOf(op) >= 0;
    api[op] = function () {
      try {
        // Both ways the message travels as JSON text: the message channel does not keep
        // the order of an object's keys, and the backend's records depend on it. Text
        // also keeps the studio from copying a deeply nested value before reading it.
        var call = {token: TOKEN, op: op, args: Array.prototype.slice.call(arguments)};
        var held = listed && own.call(kept, op) ? kept[op] : {};
        if (listed) {
          call.have = {};
          Object.keys(held).forEach(function (key) { call.have[key] = held[key].version; });
        }
        var message = JSON.stringify(call);
        return post(message).then(function (text) {
          var answer = JSON.parse(text);
          return listed ? unpack(op, held, answer) : answer;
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
  // The markers are filled in the order they stand in the template. Text already put in is
  // searched again by the later calls, so a value must not contain a later marker.
  std::string text = kTemplate;
  put(text, "@CHANNEL@", channel);
  put(text, "@ORIGIN@", origin);
  put(text, "@TOKEN@", token);
  put(text, "@OPS@", json(ops));
  // Operations named here send "have" and get their answers unpacked in the page. An answer
  // without listed equal to 1 still passes through unchanged.
  put(text, "@LISTED@", json::array({"poll_state"}));
  return text;
}

std::string new_bridge_token() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    // Zero padding keeps the token at 4 x 8 = 32 digits: a draw of 0x1f gives 0000001f. The ninth
    // byte of buf holds the terminator.
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    out += buf;
  }
  return out;
}

}  // namespace vemto

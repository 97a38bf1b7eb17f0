// Runs the bridge script in a bare JavaScriptCore context with a stand-in window, so
// the page-facing contract (names, promises, ready flag and event, the origin and
// top-frame guard) is checked without a display.
#include "shell/bridge_script.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "shell/bridge_policy.h"
#include "shell/script_bridge.h"

namespace vemto {
namespace {

const std::string kOrigin = "http://127.0.0.1:4711";
const std::vector<std::string> kOps = {"get_init_state", "poll_state", "save_config"};

// A stand-in for what the web view gives a document at its start.
const char kEnvironment[] = R"JS(
var window = globalThis;
window.top = window;
var location = {origin: 'http://127.0.0.1:4711'};
var events = [], posted = [], loaded = null;
var document = {readyState: 'loading', addEventListener: function (n, f) { if (n === 'DOMContentLoaded') loaded = f; }};
function Event(type) { this.type = type; }
window.dispatchEvent = function (e) { events.push(e.type); };
var answer = function (m) { var d = JSON.parse(m); return Promise.resolve(JSON.stringify({op: d.op, args: d.args})); };
window.webkit = {messageHandlers: {studio: {postMessage: function (m) { posted.push(m); return answer(m); }}}};
)JS";

class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = jsc_context_new();
    eval(kEnvironment);
  }
  void TearDown() override { g_object_unref(ctx_); }

  std::string eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), -1);
    JSCException* e = jsc_context_get_exception(ctx_);
    std::string out;
    if (e) {
      out = std::string("exception: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
    } else if (jsc_value_is_undefined(v)) {
      out = "undefined";
    } else {
      char* s = jsc_value_to_json(v, 0);
      out = s ? s : "";
      g_free(s);
    }
    g_object_unref(v);
    return out;
  }
  // The value's text form (a text as it is, not quoted).
  std::string text(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), -1);
    char* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    g_object_unref(v);
    return out;
  }
  void run_bridge(const std::string& origin = kOrigin) {
    ASSERT_EQ(eval(bridge_user_script("studio", origin, "t0k3n", kOps)), "undefined");
  }

  JSCContext* ctx_ = nullptr;
};

TEST_F(BridgeScript, DefinesEveryOperationAndAnnouncesAfterTheDocumentScripts) {
  run_bridge();
  EXPECT_EQ(eval("Object.keys(window.studio.api)"),
            R"(["get_init_state","poll_state","save_config"])");
  EXPECT_EQ(eval("window.studio.ready"), "true");
  // The page's own scripts have not run yet at document start: the event waits for them.
  EXPECT_EQ(eval("events"), "[]");
  eval("loaded()");
  EXPECT_EQ(eval("events"), R"(["studioready"])");
}

TEST_F(BridgeScript, AnnouncesAtOnceWhenTheDocumentIsAlreadyParsed) {
  eval("document.readyState = 'interactive'");
  run_bridge();
  EXPECT_EQ(eval("events"), R"(["studioready"])");
}

TEST_F(BridgeScript, CallsCarryTokenOperationAndPositionalArguments) {
  run_bridge();
  eval(
      "var got; window.studio.api.save_config({active_tab: 'image'}, undefined, 3).then(function "
      "(v) { got = v; })");
  // The whole message travels as JSON text (missing arguments as null), the answer likewise.
  EXPECT_EQ(text("posted[0]"),
            R"({"token":"t0k3n","op":"save_config","args":[{"active_tab":"image"},null,3]})");
  EXPECT_EQ(eval("got"), R"({"op":"save_config","args":[{"active_tab":"image"},null,3]})");
  const json m = decode_bridge_message(text("posted[0]"));
  EXPECT_FALSE(bridge_refusal(m, "t0k3n", kOrigin + "/", kOrigin,
                              [](const std::string& op) { return op == "save_config"; }));
}

// A list nested far too deep either fails in the page's own JSON writer (the promise
// rejects) or leaves the page as text, which the studio's reader refuses unread.
TEST_F(BridgeScript, ADeepListNeverReachesTheStudioAsAValue) {
  run_bridge();
  for (const int depth : {5000, 100000}) {
    SCOPED_TRACE(depth);
    eval("posted = []; var out = 'pending', deep = []; for (var i = 1; i < " +
         std::to_string(depth) +
         "; i++) deep = [deep];"
         " window.studio.api.save_config(deep).then(function () { out = 'answered'; },"
         " function () { out = 'rejected'; })");
    EXPECT_EQ(eval("posted.every(function (m) { return typeof m === 'string'; })"), "true");
    if (eval("posted.length") == "1") {
      const json m = decode_bridge_message(text("posted[0]"));
      EXPECT_TRUE(bridge_refusal(m, "t0k3n", kOrigin + "/", kOrigin,
                                 [](const std::string&) { return true; }));
    } else {
      EXPECT_EQ(eval("posted.length"), "0");
      EXPECT_EQ(eval("out"), R"("rejected")");
    }
  }
}

TEST_F(BridgeScript, RefusalsRejectWithAnError) {
  run_bridge();
  eval("answer = function () { return Promise.reject('refused: unknown operation'); }");
  eval(
      "var err; window.studio.api.poll_state().catch(function (e) { err = (e instanceof Error) + "
      "':' + e.message; })");
  EXPECT_EQ(eval("err"), R"("true:refused: unknown operation")");
  // Arguments that cannot be written as JSON (a cycle) reject too, never throw.
  eval(
      "var loop = {}; loop.self = loop; var err2 = 'none';"
      "try { window.studio.api.poll_state(loop).catch(function (e) { err2 = e instanceof Error; "
      "}); }"
      "catch (e) { err2 = 'threw'; }");
  EXPECT_EQ(eval("err2"), "true");
  EXPECT_EQ(eval("posted.length"), "1");
}

struct ForeignCase {
  const char* name;
  const char* setup;
};

class BridgeScriptElsewhere : public BridgeScript,
                              public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(BridgeScriptElsewhere, GivesNoBridge) {
  eval(GetParam().setup);
  run_bridge();
  EXPECT_EQ(eval("typeof window.studio"), R"("undefined")") << GetParam().name;
  EXPECT_EQ(eval("events"), "[]");
}

INSTANTIATE_TEST_SUITE_P(
    Frames, BridgeScriptElsewhere,
    ::testing::Values(ForeignCase{"subframe", "window.top = {}"},
                      ForeignCase{"other_port", "location.origin = 'http://127.0.0.1:47110'"},
                      ForeignCase{"other_host", "location.origin = 'https://vemto.example'"},
                      ForeignCase{"opaque_origin", "location.origin = 'null'"},
                      ForeignCase{"no_handler", "window.webkit = undefined"}),
    [](const auto& info) { return std::string(info.param.name); });

// The poll's lists as the studio sends them: a list crosses only when the page does not
// hold its version, and the page always sees the whole answer, in the backend's order.
class ListedPoll : public BridgeScript {
 protected:
  static StudioBackend::PollParts parts(std::uint64_t video_version, const json& videos,
                                        std::uint64_t image_version, const json& images) {
    StudioBackend::PollParts p;
    p.state = json::parse(R"({"wallet":null,"video_history":null,"image_history":null,"logs":[]})",
                          nullptr, true, false);
    p.lists.emplace_back("video_history", StudioBackend::VersionedList{
                                              std::make_shared<const json>(videos), video_version});
    p.lists.emplace_back("image_history", StudioBackend::VersionedList{
                                              std::make_shared<const json>(images), image_version});
    return p;
  }
  static std::string whole(const StudioBackend::PollParts& p) {
    json s = p.state;
    for (const auto& [key, list] : p.lists) s[key] = *list.value;
    return s.dump();
  }
  // Starts a poll into `name`, answers it from `p` as the studio would and answers what
  // the page held, as the message said.
  json poll(const std::string& name, const StudioBackend::PollParts& p) {
    eval("var " + name + " = 'pending'; window.studio.api.poll_state().then(function (v) { " +
         name + " = v; }, function (e) { " + name + " = 'rejected: ' + e.message; })");
    const json message = decode_bridge_message(text("posted[posted.length - 1]"));
    const std::string reply = listed_poll_text(p, message.value("have", json()));
    eval("resolvers.shift()(" + json(reply).dump() + ")");
    return message.value("have", json());
  }
  void SetUp() override {
    BridgeScript::SetUp();
    eval(
        "var resolvers = []; answer = function () { return new Promise(function (r) { "
        "resolvers.push(r); }); }");
    run_bridge();
  }
};

TEST_F(ListedPoll, UnchangedListsStayInThePageAndTheAnswerStaysWhole) {
  const json v1 = json::parse(R"([{"id":"b","time":"t"},{"id":"a"}])");
  const json i1 = json::parse(R"([{"id":"img"}])");
  const json i2 = json::parse(R"([{"id":"img2"},{"id":"img"}])");

  const auto first = parts(7, v1, 3, i1);
  EXPECT_EQ(poll("got1", first), json::object());
  EXPECT_EQ(text("JSON.stringify(got1)"), whole(first));

  const auto second = parts(7, v1, 9, i2);
  EXPECT_EQ(poll("got2", second), json::parse(R"({"video_history":7,"image_history":3})"));
  EXPECT_EQ(text("JSON.stringify(got2)"), whole(second));
  // The page's gallery may skip its work on the very same list.
  EXPECT_EQ(eval("got2.video_history === got1.video_history"), "true");
  EXPECT_EQ(eval("got2.image_history === got1.image_history"), "false");

  const auto third = parts(8, json::array(), 9, i2);
  EXPECT_EQ(poll("got3", third), json::parse(R"({"video_history":7,"image_history":9})"));
  EXPECT_EQ(text("JSON.stringify(got3)"), whole(third));
  EXPECT_EQ(eval("got3.image_history === got2.image_history"), "true");
}

TEST_F(ListedPoll, ListsLeftOutThatThePageDoesNotHoldRejectThePoll) {
  eval(
      "var bad = 'pending'; window.studio.api.poll_state().then(function () { bad = 'answered'; "
      "}, function (e) { bad = e instanceof Error; })");
  eval(
      R"(resolvers.shift()('{"listed":1,"state":{"video_history":null},"lists":{"video_history":{"version":4}}}'))");
  EXPECT_EQ(eval("bad"), "true");
  // An answer that is not a listed one (a studio that sends the poll whole) passes as it is.
  eval("var plain; window.studio.api.poll_state().then(function (v) { plain = v; })");
  eval(R"(resolvers.shift()('{"video_history":[1],"logs":[]}'))");
  EXPECT_EQ(text("JSON.stringify(plain)"), R"({"video_history":[1],"logs":[]})");
}

TEST(ListedPollText, SendsAListUnlessThePageHoldsItsVersion) {
  StudioBackend::PollParts p;
  p.state = json::parse(R"({"a":1,"video_history":null})", nullptr, true, false);
  p.lists.emplace_back("video_history", StudioBackend::VersionedList{
                                            std::make_shared<const json>(json::array({1})), 5});
  const std::string with =
      R"({"listed":1,"state":{"a":1,"video_history":null},"lists":{"video_history":{"version":5,"value":[1]}}})";
  const std::string without =
      R"({"listed":1,"state":{"a":1,"video_history":null},"lists":{"video_history":{"version":5}}})";
  const struct {
    const char* have;
    const std::string& expected;
  } cases[] = {
      {"{}", with},
      {"null", with},
      {"[5]", with},
      {R"({"video_history":4})", with},
      {R"({"video_history":"5"})", with},
      {R"({"video_history":-5})", with},
      {R"({"video_history":5})", without},
  };
  for (const auto& c : cases) {
    // As the bridge reads it, and as a plain parse gives it (unsigned numbers).
    EXPECT_EQ(listed_poll_text(p, decode_bridge_message(c.have)), c.expected) << c.have;
    EXPECT_EQ(listed_poll_text(p, json::parse(c.have)), c.expected) << c.have;
  }
}

TEST(BridgeToken, FreshAndLongEnough) {
  const std::string a = new_bridge_token(), b = new_bridge_token();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vemto

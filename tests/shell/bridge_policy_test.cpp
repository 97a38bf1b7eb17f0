#include "shell/bridge_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemto {
namespace {

const std::string kOrigin = "http://127.0.0.1:4711";

struct OriginCase {
  std::string uri;
  bool same;
};

class SameOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(SameOrigin, ComparesWholeOrigin) {
  EXPECT_EQ(same_origin(GetParam().uri, kOrigin), GetParam().same) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(
    Uris, SameOrigin,
    ::testing::Values(
        OriginCase{"http://127.0.0.1:4711/", true}, OriginCase{"http://127.0.0.1:4711", true},
        OriginCase{"http://127.0.0.1:4711/index.html?x=1", true},
        OriginCase{"http://127.0.0.1:4711?x", true}, OriginCase{"http://127.0.0.1:4711#top", true},
        OriginCase{"http://127.0.0.1:47110/", false},  // longer port
        OriginCase{"http://127.0.0.1:4711.evil.test/", false},
        OriginCase{"http://127.0.0.1:4711@evil.test/", false},  // user-info trick
        OriginCase{"https://127.0.0.1:4711/", false}, OriginCase{"http://localhost:4711/", false},
        OriginCase{"http://127.0.0.1:471/", false}, OriginCase{"", false},
        OriginCase{"about:blank", false}));

struct NavigationCase {
  std::string uri;
  bool allowed;
};

class NavigationAllowed : public ::testing::TestWithParam<NavigationCase> {};

TEST_P(NavigationAllowed, TheViewStaysOnTheStudiosOrigin) {
  EXPECT_EQ(navigation_allowed(GetParam().uri, kOrigin), GetParam().allowed) << GetParam().uri;
}

INSTANTIATE_TEST_SUITE_P(
    Uris, NavigationAllowed,
    ::testing::Values(NavigationCase{"http://127.0.0.1:4711/", true},
                      NavigationCase{"http://127.0.0.1:4711/index.html#x", true},
                      // A blank document leaves an empty window with no way back.
                      NavigationCase{"about:blank", false}, NavigationCase{"about:srcdoc", false},
                      NavigationCase{"about:blank#top", false},
                      NavigationCase{"https://vemto.example/dashboard/topup", false},
                      NavigationCase{"data:text/html,hi", false},
                      NavigationCase{"file:///etc/passwd", false},
                      NavigationCase{"http://127.0.0.1:4712/", false},
                      NavigationCase{"about:blankx", false}, NavigationCase{"", false}));

struct MessageCase {
  const char* name;
  json message;
  std::string view_uri;
  bool refused;
};

class BridgeRefusal : public ::testing::TestWithParam<MessageCase> {};

TEST_P(BridgeRefusal, OnlyTheStudioPageCallsKnownOperations) {
  const auto& c = GetParam();
  const auto known = [](const std::string& op) {
    return op == "get_init_state" || op == "poll_state";
  };
  const auto r = bridge_refusal(c.message, "t0k3n", c.view_uri, kOrigin, known);
  EXPECT_EQ(r.has_value(), c.refused) << c.name << (r ? ": " + *r : "");
}

const std::string kStudio = kOrigin + "/";

INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeRefusal,
    ::testing::Values(
        MessageCase{"good",
                    {{"token", "t0k3n"}, {"op", "get_init_state"}, {"args", json::array()}},
                    kStudio,
                    false},
        MessageCase{"good with args",
                    {{"token", "t0k3n"}, {"op", "poll_state"}, {"args", {1, "x", nullptr}}},
                    kStudio,
                    false},
        MessageCase{"no token", {{"op", "get_init_state"}, {"args", json::array()}}, kStudio, true},
        MessageCase{"wrong token",
                    {{"token", "guess"}, {"op", "get_init_state"}, {"args", json::array()}},
                    kStudio,
                    true},
        MessageCase{"token not text",
                    {{"token", 1}, {"op", "get_init_state"}, {"args", json::array()}},
                    kStudio,
                    true},
        MessageCase{"unknown op",
                    {{"token", "t0k3n"}, {"op", "__proto__"}, {"args", json::array()}},
                    kStudio,
                    true},
        MessageCase{"op not text",
                    {{"token", "t0k3n"}, {"op", json::array()}, {"args", json::array()}},
                    kStudio,
                    true},
        MessageCase{"args not a list",
                    {{"token", "t0k3n"}, {"op", "poll_state"}, {"args", "x"}},
                    kStudio,
                    true},
        MessageCase{"no args", {{"token", "t0k3n"}, {"op", "poll_state"}}, kStudio, true},
        MessageCase{"not an object", json::array({"t0k3n", "poll_state"}), kStudio, true},
        MessageCase{"null", nullptr, kStudio, true},
        MessageCase{"view elsewhere",
                    {{"token", "t0k3n"}, {"op", "poll_state"}, {"args", json::array()}},
                    "https://vemto.example/",
                    true},
        MessageCase{"view on a longer port",
                    {{"token", "t0k3n"}, {"op", "poll_state"}, {"args", json::array()}},
                    "http://127.0.0.1:47111/",
                    true}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A message whose arguments are one list nested depth deep.
std::string nested_message(int depth) {
  return R"({"token":"t0k3n","op":"x","args":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

struct DecodeCase {
  const char* name;
  std::string text;
  bool refused;
  json args;  // the decoded arguments when not refused
};

class DecodedMessage : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodedMessage, TheWholeMessageIsJsonTextReadInItsOrder) {
  const json m = decode_bridge_message(GetParam().text);
  const auto r =
      bridge_refusal(m, "t0k3n", kStudio, kOrigin, [](const std::string&) { return true; });
  ASSERT_EQ(r.has_value(), GetParam().refused) << GetParam().name;
  if (!r) {
    EXPECT_EQ(m["args"], GetParam().args);
    EXPECT_EQ(m["args"].dump(), GetParam().args.dump());  // key order kept
  }
}

json nested_list(int depth) {
  json v = json::array();
  for (int i = 1; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodedMessage,
    ::testing::Values(
        DecodeCase{"ordered", R"({"token":"t0k3n","op":"x","args":[{"z":1,"a":2},null]})", false,
                   json::parse(R"([{"z":1,"a":2},null])")},
        DecodeCase{"no arguments", R"({"token":"t0k3n","op":"x","args":[]})", false, json::array()},
        DecodeCase{"cut short", R"({"token":"t0k3n","op":"x","args":[1,)", true, nullptr},
        DecodeCase{"arguments as a map", R"({"token":"t0k3n","op":"x","args":{"a":1}})", true,
                   nullptr},
        DecodeCase{"arguments as text", R"({"token":"t0k3n","op":"x","args":"[1]"})", true,
                   nullptr},
        DecodeCase{"trailing text", R"({"token":"t0k3n","op":"x","args":[]} x)", true, nullptr},
        DecodeCase{"nested 500 deep", nested_message(500), false, nested_list(500)},
        // Deeper than the reader goes: refused before anything copies it.
        DecodeCase{"nested 5000 deep", nested_message(5000), true, nullptr},
        DecodeCase{"nested 100000 deep", nested_message(100000), true, nullptr},
        DecodeCase{"not json", "not json", true, nullptr}, DecodeCase{"empty", "", true, nullptr}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

struct SnapshotCase {
  const char* op;
  bool snapshot;
};

class SnapshotCall : public ::testing::TestWithParam<SnapshotCase> {};

TEST_P(SnapshotCall, OnlyThePagesSnapshotsTakeTheirOwnLane) {
  EXPECT_EQ(is_snapshot_call(GetParam().op), GetParam().snapshot) << GetParam().op;
}

INSTANTIATE_TEST_SUITE_P(
    Ops, SnapshotCall,
    ::testing::Values(SnapshotCase{"poll_state", true}, SnapshotCase{"get_init_state", true},
                      SnapshotCase{"refresh_media_models", false},
                      SnapshotCase{"save_config", false}, SnapshotCase{"check_wallet_now", false},
                      SnapshotCase{"poll_state ", false}, SnapshotCase{"", false}));

TEST(BridgeRefusal, EmptyTokenNeverMatches) {
  const json m = {{"token", ""}, {"op", "poll_state"}, {"args", json::array()}};
  EXPECT_TRUE(bridge_refusal(m, "", kStudio, kOrigin, [](const std::string&) { return true; }));
}

}  // namespace
}  // namespace vemto

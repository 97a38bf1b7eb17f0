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

TEST(NavigationAllowed, OwnOriginAndEmptyFramesOnly) {
  EXPECT_TRUE(navigation_allowed("http://127.0.0.1:4711/", kOrigin));
  EXPECT_TRUE(navigation_allowed("about:blank", kOrigin));
  EXPECT_TRUE(navigation_allowed("about:srcdoc", kOrigin));
  EXPECT_FALSE(navigation_allowed("https://vemto.example/dashboard/topup", kOrigin));
  EXPECT_FALSE(navigation_allowed("data:text/html,hi", kOrigin));
  EXPECT_FALSE(navigation_allowed("file:///etc/passwd", kOrigin));
  EXPECT_FALSE(navigation_allowed("http://127.0.0.1:4712/", kOrigin));
  EXPECT_FALSE(navigation_allowed("about:blankx", kOrigin));
}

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

struct DecodeCase {
  const char* text;
  bool refused;
  json args;  // the decoded arguments when not refused
};

class DecodedMessage : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodedMessage, ArgumentsComeAsJsonTextInTheirOrder) {
  const json m = decode_bridge_message(GetParam().text);
  const auto r =
      bridge_refusal(m, "t0k3n", kStudio, kOrigin, [](const std::string&) { return true; });
  ASSERT_EQ(r.has_value(), GetParam().refused) << GetParam().text;
  if (!r) {
    EXPECT_EQ(m["args"], GetParam().args);
    EXPECT_EQ(m["args"].dump(), GetParam().args.dump());  // key order kept
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, DecodedMessage,
    ::testing::Values(DecodeCase{R"({"token":"t0k3n","op":"x","args":"[{\"z\":1,\"a\":2},null]"})",
                                 false, json::parse(R"([{"z":1,"a":2},null])")},
                      DecodeCase{R"({"token":"t0k3n","op":"x","args":"[]"})", false, json::array()},
                      DecodeCase{R"({"token":"t0k3n","op":"x","args":"[1,"})", true, nullptr},
                      DecodeCase{R"({"token":"t0k3n","op":"x","args":"{\"a\":1}"})", true, nullptr},
                      DecodeCase{R"({"token":"t0k3n","op":"x","args":[1]})", false,
                                 json::array({1})},
                      DecodeCase{"not json", true, nullptr}, DecodeCase{"", true, nullptr}));

TEST(BridgeRefusal, EmptyTokenNeverMatches) {
  const json m = {{"token", ""}, {"op", "poll_state"}, {"args", json::array()}};
  EXPECT_TRUE(bridge_refusal(m, "", kStudio, kOrigin, [](const std::string&) { return true; }));
}

}  // namespace
}  // namespace vemto

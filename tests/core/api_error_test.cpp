/*
 * Checks how an error answer from an HTTP API becomes one short line of text. One table feeds
 * already decoded JSON values to format_api_error, the other feeds raw body bytes with a content
 * type to format_api_error_body. Further tests cut long answers built from characters of one to
 * four bytes, and join a quoted body to a prefix. The cases share no state, so their order does
 * not matter.
 */
#include "core/api_error.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace vemto {
namespace {

// The name becomes the suffix of the generated test's name, so it must be unique in its table and
// hold only letters, digits and underscores.
struct MapCase {
  const char* name;
  json answer;
  std::string text;
};

class FormatApiError : public ::testing::TestWithParam<MapCase> {};

TEST_P(FormatApiError, FromADecodedAnswer) {
  EXPECT_EQ(format_api_error(GetParam().answer), GetParam().text);
}

// The inner pair starts with a string, so the JSON library's brace rule builds the object
// {"error": e} and not an array.
json err(json e) {
  return {{"error", std::move(e)}};
}

// Parts are joined with " | ", and a null, empty, zero or false code or param is dropped. An empty
// message falls back to the error map written as JSON, still followed by its code. A missing, null
// or false error makes the whole answer the text.
INSTANTIATE_TEST_SUITE_P(
    Maps, FormatApiError,
    ::testing::Values(
        MapCase{
            "all_parts",
            err({{"message", "Invalid model"}, {"code", "model_not_found"}, {"param", "model"}}),
            "Invalid model | code=model_not_found | param=model"},
        MapCase{"numeric_code", err({{"message", "Quota exceeded"}, {"code", 429}}),
                "Quota exceeded | code=429"},
        MapCase{"empty_parts", err({{"message", "Bad request"}, {"code", nullptr}, {"param", ""}}),
                "Bad request"},
        MapCase{"text_error", err("Invalid API key"), "Invalid API key"},
        MapCase{"number_error", err(500), "500"},
        MapCase{"list_error", err(json::array({"a"})), "[\"a\"]"},
        MapCase{"empty_message", err({{"message", ""}, {"code", "x"}}),
                "{\"message\": \"\", \"code\": \"x\"} | code=x"},
        MapCase{"zero_and_false_codes", err({{"message", "M"}, {"code", 0}, {"param", false}}),
                "M"},
        MapCase{"false_code", err({{"message", "M"}, {"code", false}, {"param", "p"}}),
                "M | param=p"},
        MapCase{"empty_error_map", err(json::object()), "{}"},
        MapCase{"message_not_text", err({{"message", {{"vi", "Lỗi"}}}}), "{\"vi\": \"Lỗi\"}"},
        MapCase{"no_error_key",
                {{"detail", "Không tìm thấy"}, {"status", 404}},
                "{\"detail\": \"Không tìm thấy\", \"status\": 404}"},
        MapCase{"null_error", {{"error", nullptr}, {"x", 1.0}}, "{\"error\": null, \"x\": 1.0}"},
        MapCase{"false_error", {{"error", false}}, "{\"error\": false}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A long answer: 400 code points, counted with multi-byte letters and an emoji straddling
// the cut, never half a character.
TEST(FormatApiError, CutsTheAnswerAt400CodePoints) {
  // These fillers take 1, 3 and 4 bytes per character, so a limit counted in bytes would give the
  // wrong length or split a letter.
  for (const char* filler : {"a", "ộ", "😀"}) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += filler;
    // Each of these counts as no error, so the text to cut is the whole answer as JSON. With null,
    // the 27 characters up to the opening quote of detail leave room for 373 fillers.
    for (const json& e : {json(nullptr), json(""), json(false)}) {
      json answer = {{"error", e}, {"detail", text}};
      const std::string whole = write_json(answer, JsonStyle::Compact);
      const std::string cut = format_api_error(answer);
      EXPECT_EQ(utf8_length(cut), 400u) << filler;
      EXPECT_TRUE(valid_utf8(cut));
      // The cut text must be an exact prefix, so no ellipsis or other mark may be added at the
      // end.
      EXPECT_EQ(whole.compare(0, cut.size(), cut), 0);
    }
  }
}

struct BodyCase {
  const char* name;
  std::string body;
  std::string content_type;
  std::string text;
};

class FormatApiErrorBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(FormatApiErrorBody, FromAnHttpAnswer) {
  EXPECT_EQ(format_api_error_body(GetParam().body, GetParam().content_type), GetParam().text);
}

// Only a JSON object gets the message and code layout: the array comes back as sent, without the
// spaces the JSON writer would add. Other bodies are decoded by their charset, as UTF-8 when none
// is named, so byte E9 in Latin-1 becomes é. The "nul_and_c1" body passes its length, 6, because a
// plain C string would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FormatApiErrorBody,
    ::testing::Values(
        BodyCase{"json_error_map",
                 R"({"error": {"message": "Invalid model", "code": "model_not_found"}})",
                 "application/json", "Invalid model | code=model_not_found"},
        BodyCase{"json_without_error", R"({"detail":"x"})", "application/json",
                 "{\"detail\": \"x\"}"},
        BodyCase{"json_array", R"([1,2,3])", "application/json", "[1,2,3]"},
        BodyCase{"html_page", "<html><body>502 Bad Gateway</body></html>", "text/html",
                 "<html><body>502 Bad Gateway</body></html>"},
        BodyCase{"empty", "", "text/plain", ""},
        BodyCase{"latin1", "Caf\xe9", "text/plain; charset=ISO-8859-1", "Café"},
        BodyCase{"cp1252", "\x93quoted\x94", "text/plain; charset=\"windows-1252\"",
                 "\u201cquoted\u201d"},
        BodyCase{"utf8_declared", "Lỗi", "text/plain; charset=UTF-8", "Lỗi"},
        BodyCase{"no_charset_is_utf8", "Lỗi máy chủ", "", "Lỗi máy chủ"},
        BodyCase{"broken_utf8_replaced",
                 "a\xff"
                 "b",
                 "text/plain", "a\uFFFDb"},
        // Answers are quoted as one readable line: control characters escaped.
        BodyCase{"picture_bytes", "\x89PNG\r\n\x1a\n", "image/png", "\uFFFDPNG\\r\\n\\x1a\\n"},
        BodyCase{"page_lines", "<h1>502</h1>\n\t<p>x</p>\x7f", "text/html",
                 "<h1>502</h1>\\n\\t<p>x</p>\\x7f"},
        BodyCase{"nul_and_c1", std::string("a\0b\u0085c", 6), "text/plain", "a\\x00b\\x85c"},
        BodyCase{"json_message_lines", R"({"error": {"message": "dòng 1\ndòng 2\u0007"}})",
                 "application/json", "dòng 1\\ndòng 2\\x07"},
        BodyCase{"nan_in_json", R"({"error": {"message": "M", "code": NaN}})", "application/json",
                 "M | code=NaN"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty body gives an empty quote, and with_quote must then leave out the ": " as well.
TEST(QuotedAnswer, EmptyQuoteLeavesThePrefixAlone) {
  EXPECT_EQ(with_quote("Lỗi HTTP 502", format_api_error_body("", "text/html")), "Lỗi HTTP 502");
  EXPECT_EQ(with_quote("Lỗi HTTP 502", "busy"), "Lỗi HTTP 502: busy");
  EXPECT_EQ(quoted_body("", "", 200), "");
  // The cut counts the answer's characters, not the escapes written for them.
  EXPECT_EQ(quoted_body("\r\n\r\nabc", "", 4), "\\r\\n\\r\\n");
}

// Raw bodies have a limit of 600, not the 400 of decoded answers. Here "<p>" and 700 fillers make
// 703 characters, of which the tag and 597 fillers stay.
TEST(FormatApiErrorBody, CutsTheBodyAt600CodePoints) {
  for (const char* filler : {"x", "đ", "🎬"}) {
    std::string body = "<p>";
    for (int i = 0; i < 700; ++i) body += filler;
    const std::string cut = format_api_error_body(body, "text/html; charset=utf-8");
    EXPECT_EQ(utf8_length(cut), 600u) << filler;
    EXPECT_EQ(body.compare(0, cut.size(), cut), 0);
  }
  EXPECT_EQ(format_api_error_body("short", ""), "short");
}

}  // namespace
}  // namespace vemto

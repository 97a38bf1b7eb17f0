/*
 * Checks the JSON writer and parser, the text form of floats, the rounding helpers and strip_text,
 * mostly through tables of inputs and expected results. Parser cases feed the parsed value back
 * through write_json and compare text, so a writer fault can also show up as a parser failure.
 * Fixture files serve in both directions: given values must produce their bytes, and parsing then
 * writing those bytes must give them back. One test repeats the number conversions under a
 * comma-decimal locale.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/money.h"
#include "core_test_util.h"
#include "support/comma_locale.h"

namespace vemto {
namespace {

using testing::fixture_dir;
using testing::read_bytes;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct FixtureCase {
  const char* file;
  json value;
};

class WriterFixture : public ::testing::TestWithParam<FixtureCase> {};

// The data-file layout, byte for byte, against files written by an independent writer.
TEST_P(WriterFixture, MatchesFileByteForByte) {
  const FixtureCase& c = GetParam();
  EXPECT_EQ(write_json(c.value, JsonStyle::File), read_bytes(fixture_dir() / c.file));
}

// The keys are added as 5, 10, 30 and keep that order; sorted as text, "10" would come before "5"
// and the bytes would change.
json prices() {
  json p = json::object();
  for (int s : {5, 10, 30}) p[std::to_string(s)] = s == 5 ? 7000 : s == 10 ? 10750 : 23250;
  return p;
}

// json::array is spelled out where a list is meant, because a braced list of pairs that each begin
// with a string turns into an object. The floats row includes negative zero, the smallest
// subnormal (5e-324), the largest finite double and two integers, 3 and -7, among the floats.
INSTANTIATE_TEST_SUITE_P(
    Layout, WriterFixture,
    ::testing::Values(
        FixtureCase{"vietnamese.json",
                    {{"prompt", "Cô gái đi dạo trên phố Hội An lúc hoàng hôn"},
                     {"label", "Nạp tiền — Vemto API"},
                     {"badge", "Khuyên dùng · Có âm thanh & 1080p"}}},
        FixtureCase{"emoji.json", json::array({"😀", "a🎬b", {{"🔥", "✨"}}})},
        FixtureCase{"control.json",
                    {{"text", "tab\tnl\ncr\rbs\bff\f\x01\x1f\"quote\" back\\slash del\x7f /"}}},
        FixtureCase{"empties.json",
                    {{"list", json::array()},
                     {"map", json::object()},
                     {"nested", json::array({json::array(),
                                             json::object(),
                                             {{"a", json::array()}},
                                             json::array({json::array()}),
                                             {{"b", json::object()}}})}}},
        FixtureCase{"empty_list.json", json::array()},
        FixtureCase{"empty_map.json", json::object()}, FixtureCase{"int_keys.json", prices()},
        FixtureCase{"floats.json", json::array({1.0, 0.1, 1e-05, 1e15, 1e16, std::nan(""), kInf,
                                                -kInf, 0.0001, -0.0, 1.5e16, 123456789.125, 5e-324,
                                                1.7976931348623157e308, 2.5, 100.0, 3, -7})},
        FixtureCase{"record.json",
                    {{"id", "vid_1"},
                     {"type", "video"},
                     {"seconds", "10"},
                     {"progress", 0},
                     {"ok", true},
                     {"error", nullptr},
                     {"nested", {{"list", json::array({1, json::array({2, 3})})}, {"x", 0.5}}}}}),
    [](const auto& info) {
      // Googletest allows just letters, digits and underscores in a parameter's name, so the
      // extension is cut off: "int_keys.json" becomes "int_keys".
      std::string n = info.param.file;
      return n.substr(0, n.find('.'));
    });

TEST(Writer, CompactAndAsciiForms) {
  const json v = {
      {"msg", "Lỗi 😀"}, {"n", json::array({1, 2.5, json::object()})}, {"e", json::array()}};
  EXPECT_EQ(write_json(v, JsonStyle::Compact),
            "{\"msg\": \"Lỗi 😀\", \"n\": [1, 2.5, {}], \"e\": []}");
  EXPECT_EQ(write_json(v, JsonStyle::CompactAscii),
            "{\"msg\": \"L\\u1ed7i \\ud83d\\ude00\", \"n\": [1, 2.5, {}], \"e\": []}");
  // The ASCII form escapes DEL as well; the raw forms keep it.
  EXPECT_EQ(write_json("a\x7f", JsonStyle::CompactAscii), "\"a\\u007f\"");
  EXPECT_EQ(write_json("a\x7f", JsonStyle::Compact), "\"a\x7f\"");
}

TEST(Writer, InvalidUtf8IsReplacedNotThrown) {
  // One replacement per broken part: a lone 0xFF, a cut-off three-byte sequence, a
  // surrogate encoded in UTF-8, an overlong slash.
  EXPECT_EQ(write_json("x\xff"
                       "y\xe2\x82"
                       "z",
                       JsonStyle::Compact),
            "\"x\uFFFDy\uFFFDz\"");
  // Three marks, not one: after 0xED the next byte may be at most 0x9F, so 0xA0 can't extend it
  // and each byte is broken by itself. The cut-off \xe2\x82 above is a valid start, so its two
  // bytes share one mark.
  EXPECT_EQ(write_json("\xed\xa0\x80", JsonStyle::CompactAscii), "\"\\ufffd\\ufffd\\ufffd\"");
  EXPECT_EQ(write_json("\xc0\xaf", JsonStyle::CompactAscii), "\"\\ufffd\\ufffd\"");
  json bad_key = json::object();
  bad_key["k\xff"] = 1;
  EXPECT_EQ(write_json(bad_key), "{\"k\uFFFD\": 1}");
}

TEST(Writer, ValueWithoutJsonFormThrows) {
  EXPECT_THROW(write_json(json::binary({1, 2})), std::invalid_argument);
}

struct FloatCase {
  double value;
  const char* text;
};

class FloatText : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ShortestRoundTrip) {
  EXPECT_EQ(float_text(GetParam().value), GetParam().text);
}

// Pins where the format changes. Plain digits cover 0.0001 up to 9999999999999998.0, the largest
// double below 1e16; 1e-05 and 1e16 take a signed exponent of at least two digits. Whole values
// keep ".0", so they read back as floats. 0.1 + 0.2 needs 17 digits, since fewer would read back
// as a different double.
INSTANTIATE_TEST_SUITE_P(
    Forms, FloatText,
    ::testing::Values(FloatCase{1.0, "1.0"}, FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"},
                      FloatCase{0.1, "0.1"}, FloatCase{0.1 + 0.2, "0.30000000000000004"},
                      FloatCase{1e-05, "1e-05"}, FloatCase{0.0001, "0.0001"},
                      FloatCase{1.5e-7, "1.5e-07"}, FloatCase{1e15, "1000000000000000.0"},
                      FloatCase{9999999999999998.0, "9999999999999998.0"}, FloatCase{1e16, "1e+16"},
                      FloatCase{1.2345e20, "1.2345e+20"}, FloatCase{1e100, "1e+100"},
                      FloatCase{-2.5, "-2.5"}, FloatCase{23250.0, "23250.0"},
                      FloatCase{kInf, "Infinity"}, FloatCase{-kInf, "-Infinity"},
                      FloatCase{std::nan(""), "NaN"}));

struct ParseCase {
  const char* text;
  bool ok;
  const char* compact;  // the value written back, when ok
};

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, AcceptsExactlyOneValue) {
  const ParseCase& c = GetParam();
  json v = parse_json(c.text);
  // A refused text comes back as a discarded value. ASSERT leaves the test on a mismatch, so such
  // a value doesn't reach write_json.
  ASSERT_EQ(!v.is_discarded(), c.ok) << c.text;
  if (c.ok) {
    EXPECT_EQ(write_json(v), c.compact);
  }
}

// Integer -0 loses its sign, 1e-400 underflows to 0.0 and 1e400 overflows to Infinity. 2^64 - 1
// and -2^63 stay exact integers, while a longer digit run becomes a double. A repeated key keeps
// its first place but takes the last value. An escaped lone surrogate is replaced, yet a raw
// invalid byte such as 0xFF makes the whole text refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parse,
    ::testing::Values(
        ParseCase{"42", true, "42"},
        ParseCase{" [1, 2.5, -0, 1E2, 1e-400] ", true, "[1, 2.5, 0, 100.0, 0.0]"},
        ParseCase{"[NaN, Infinity, -Infinity]", true, "[NaN, Infinity, -Infinity]"},
        ParseCase{"1e400", true, "Infinity"}, ParseCase{"-1e400", true, "-Infinity"},
        ParseCase{"18446744073709551615", true, "18446744073709551615"},
        ParseCase{"-9223372036854775808", true, "-9223372036854775808"},
        ParseCase{"123456789012345678901234567890", true, "1.2345678901234568e+29"},
        ParseCase{"{\"a\": 1, \"b\": 2, \"a\": 3}", true, "{\"a\": 3, \"b\": 2}"},
        ParseCase{"\"\\u1ed7 \\ud83d\\ude00 \\/\\b\\f\\n\\r\\t\"", true,
                  "\"ỗ 😀 /\\b\\f\\n\\r\\t\""},
        ParseCase{"\"\\ud83d x\"", true, "\"\uFFFD x\""},  // a lone surrogate
        ParseCase{"{\"5\": 7000, \"10\": 10750}", true, "{\"5\": 7000, \"10\": 10750}"},
        ParseCase{"", false, ""}, ParseCase{"   ", false, ""}, ParseCase{"[1, 2", false, ""},
        ParseCase{"{\"a\": 1} x", false, ""}, ParseCase{"[1,]", false, ""},
        ParseCase{"01", false, ""}, ParseCase{"1.", false, ""}, ParseCase{".5", false, ""},
        ParseCase{"-", false, ""}, ParseCase{"nan", false, ""}, ParseCase{"-NaN", false, ""},
        ParseCase{"'a'", false, ""}, ParseCase{"\"a\tb\"", false, ""},
        ParseCase{"\"\\x\"", false, ""}, ParseCase{"\"\xff\"", false, ""},
        ParseCase{"\xEF\xBB\xBF{}", false, ""}, ParseCase{"// c\n{}", false, ""},
        ParseCase{"{\"a\" 1}", false, ""}, ParseCase{"{1: 2}", false, ""}));

TEST(Parse, NestingTooDeepIsRefusedNotCrashing) {
  // The brackets balance, so depth is the cause of the refusal. The limit must lie between the two
  // sizes: 500 levels are accepted, 100000 are not.
  std::string deep(100000, '[');
  EXPECT_TRUE(parse_json(deep + std::string(100000, ']')).is_discarded());
  std::string ok(500, '[');
  EXPECT_FALSE(parse_json(ok + std::string(500, ']')).is_discarded());
}

TEST(Parse, ReadsBackWhatTheWriterWrites) {
  for (const char* file : {"vietnamese.json", "emoji.json", "control.json", "empties.json",
                           "floats.json", "record.json"}) {
    const std::string text = read_bytes(fixture_dir() / file);
    json v = parse_json(text);
    ASSERT_FALSE(v.is_discarded()) << file;
    // Compares text instead of values because floats.json is written from a list with NaN, which
    // is unequal to itself; text also shows key order and tells 1 from 1.0.
    EXPECT_EQ(write_json(v, JsonStyle::File), text) << file;
  }
}

struct ValueCase {
  json value;
  bool truthy;
  const char* text;
};

class ValueRules : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ValueRules, TruthinessAndTextForm) {
  EXPECT_EQ(truthy(GetParam().value), GetParam().truthy) << GetParam().text;
  EXPECT_EQ(text_of(GetParam().value), GetParam().text);
}

// At the top level text_of differs from JSON: null is None, booleans are capitalised and a string
// has no quotes. Inside a container the JSON form returns, so "á" is quoted in [1, "á"]. NaN is
// truthy, unlike the zeros.
INSTANTIATE_TEST_SUITE_P(Cases, ValueRules,
                         ::testing::Values(ValueCase{nullptr, false, "None"},
                                           ValueCase{false, false, "False"},
                                           ValueCase{true, true, "True"}, ValueCase{0, false, "0"},
                                           ValueCase{0u, false, "0"}, ValueCase{0.0, false, "0.0"},
                                           ValueCase{-3, true, "-3"}, ValueCase{2.5, true, "2.5"},
                                           ValueCase{std::nan(""), true, "NaN"},
                                           ValueCase{"", false, ""}, ValueCase{"Lỗi", true, "Lỗi"},
                                           ValueCase{json::array(), false, "[]"},
                                           ValueCase{json::object(), false, "{}"},
                                           ValueCase{json::array({1, "á"}), true, "[1, \"á\"]"},
                                           ValueCase{{{"code", 429}}, true, "{\"code\": 429}"}));

struct RoundCase {
  double value;
  double even;
};

class HalfEven : public ::testing::TestWithParam<RoundCase> {};

TEST_P(HalfEven, RoundsHalvesToEven) {
  double r = round_half_even(GetParam().value);
  EXPECT_EQ(r, GetParam().even) << GetParam().value;
  // -0.0 == 0.0 holds, so the comparison above can't tell them apart. This line requires that -0.5
  // and -0.4 give plain zero.
  EXPECT_FALSE(std::signbit(r) && r == 0.0);
}

// 4503599627370497 is 2^52 + 1, where doubles lie 1 apart. Adding 0.5 to it is a tie that rounds
// up to 4503599627370498, so floor(x + 0.5) would change a number that is already whole.
INSTANTIATE_TEST_SUITE_P(Cases, HalfEven,
                         ::testing::Values(RoundCase{0.5, 0}, RoundCase{1.5, 2}, RoundCase{2.5, 2},
                                           RoundCase{3.5, 4}, RoundCase{-0.5, 0},
                                           RoundCase{-1234.5, -1234}, RoundCase{-0.4, 0},
                                           RoundCase{2.4999999999999996, 2},
                                           RoundCase{1235.5, 1236},
                                           RoundCase{4503599627370497.0, 4503599627370497.0}));

TEST(RoundNdigits, RoundsTheStoredValue) {
  EXPECT_EQ(round_ndigits(2.675, 2), 2.67);  // stored just below the half
  EXPECT_EQ(round_ndigits(0.125, 2), 0.12);  // an exact half goes to even
  // 37.5 hundredths is an exact tie as well and goes up to the even 38, whereas 12.5 above went
  // down to 12.
  EXPECT_EQ(round_ndigits(0.375, 2), 0.38);
  EXPECT_EQ(round_ndigits(1.05, 1), 1.1);  // 1.05 is stored a little above the half
  EXPECT_EQ(round_ndigits(12.3456, 1), 12.3);
}

// The window toolkit takes the locale from the environment; a comma-decimal one must not
// reach any number the studio writes or reads as text.
TEST(Numbers, TextIgnoresACommaDecimalLocale) {
  if (vemto::testing::CommaDecimalLocale::localedef_missing())
    GTEST_SKIP() << "localedef is not installed: no comma-decimal locale to test under";
  vemto::testing::CommaDecimalLocale vi;
  // Without an active comma locale the checks below could pass and prove nothing, so the test
  // stops here.
  ASSERT_TRUE(vi.active()) << vi.problem();
  EXPECT_EQ(float_text(1.5), "1.5");
  EXPECT_EQ(float_text(1e-05), "1e-05");
  EXPECT_EQ(fixed_text(21.0, 2), "21.00");
  EXPECT_EQ(fixed_text(2.675, 2), "2.67");
  EXPECT_EQ(round_ndigits(2.675, 2), 2.67);
  EXPECT_EQ(write_json(json::parse(R"({"a": 0.25, "b": [1.0, 1234567.5]})"), JsonStyle::Compact),
            R"({"a": 0.25, "b": [1.0, 1234567.5]})");
  EXPECT_EQ(parse_json("1.25"), json(1.25));
  EXPECT_EQ(fmt_vnd(json(1234567.5)), "1.234.568đ");
  EXPECT_EQ(fmt_vnd(json("1234.5")), "1.234đ");
}

TEST(StripText, RemovesAsciiAndUnicodeSpaces) {
  EXPECT_EQ(strip_text("  a b \t\n"), "a b");
  EXPECT_EQ(strip_text("\u00a0\u3000mail@x.vn\u2003"), "mail@x.vn");
  EXPECT_EQ(strip_text("   "), "");
  EXPECT_EQ(strip_text("đ"), "đ");
}

}  // namespace
}  // namespace vemto

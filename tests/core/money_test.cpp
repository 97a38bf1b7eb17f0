/*
 * Checks how amounts are read from text and from wallet answers, and how they are printed as dong.
 * num reads a single value, parse_balance searches an answer for the first readable amount,
 * parse_wallet_info gathers amounts and email into one object, and fmt_vnd prints. An empty
 * optional means that no amount could be read, which is different from 0. The last two tests pin
 * the search order with answers built back to front.
 */
#include "core/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace vemto {
namespace {

using Amount = std::optional<double>;

struct NumCase {
  json input;
  Amount expected;
};

class Num : public ::testing::TestWithParam<NumCase> {};

TEST_P(Num, ReadsOneValueAsAnAmount) {
  EXPECT_EQ(num(GetParam().input), GetParam().expected) << GetParam().input.dump();
}

// Letters and spaces are dropped, so "1e5" reads as 15. Commas are dropped too: "1,234.56" is
// 1234.56 and "1.234,56" is 1.23456. Points count as thousands marks when three-digit groups
// follow, which makes "1.234" 1234 and "0.500" 500, while "12.5" and "1234.5678" keep a decimal
// point. A minus sign is accepted only in front, and booleans are no amounts.
INSTANTIATE_TEST_SUITE_P(
    Examples, Num,
    ::testing::Values(
        NumCase{"1.234.567đ", 1234567}, NumCase{"1.234,56", 1.23456}, NumCase{"1,234.56", 1234.56},
        NumCase{"12.5", 12.5}, NumCase{"1.234", 1234}, NumCase{"0.500", 500},
        NumCase{"-1.234.567", -1234567}, NumCase{"50 000 đ", 50000}, NumCase{"1e5", 15},
        NumCase{"1.2.3", std::nullopt}, NumCase{"--5", std::nullopt}, NumCase{"5-3", std::nullopt},
        NumCase{"-", std::nullopt}, NumCase{"", std::nullopt}, NumCase{"abc", std::nullopt},
        NumCase{".5", 0.5}, NumCase{"5.", 5}, NumCase{"-.5", -0.5}, NumCase{"-.", std::nullopt},
        NumCase{".", std::nullopt}, NumCase{"1234.5678", 1234.5678},
        NumCase{"12.345.67", std::nullopt},  // not thousands groups: two points remain
        NumCase{"VND 75.000", 75000}, NumCase{42, 42}, NumCase{-3.5, -3.5},
        NumCase{true, std::nullopt}, NumCase{false, std::nullopt}, NumCase{nullptr, std::nullopt},
        NumCase{json::array({1}), std::nullopt}, NumCase{{{"a", 1}}, std::nullopt}));

TEST(Num, HugeDigitRunsOverflowToInfinity) {
  // 400 nines exceed the largest double, about 1.8e308. num still reports a value, infinity, so
  // callers that need a finite amount must check for it, as the overflow cases of
  // parse_wallet_info expect.
  Amount v = num(std::string(400, '9'));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(std::isinf(*v));
}

struct BalanceCase {
  const char* name;
  json answer;
  Amount expected;
};

class ParseBalance : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(ParseBalance, FindsTheFirstBalance) {
  EXPECT_EQ(parse_balance(GetParam().answer), GetParam().expected);
}

// Keys are tried in the code's own order, not the answer's, and the outer level comes before
// nested containers: with credits 3 inside "wallet" and an outer vnd of 9, the result is 9. An
// object under a balance key is searched on the spot; if it yields nothing, the search goes on to
// the next key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseBalance,
    ::testing::Values(
        BalanceCase{
            "nulls_passed_over", {{"balance", nullptr}, {"credit", "abc"}, {"amount", 7}}, 7},
        BalanceCase{"outer_keys_before_containers", {{"wallet", {{"credits", 3}}}, {"vnd", 9}}, 9},
        BalanceCase{"nested_container", {{"data", {{"balance", "1.234.567đ"}}}}, 1234567},
        BalanceCase{"key_order", {{"credit", 1}, {"balance", 2}}, 2},
        BalanceCase{"object_under_balance_key_searched_first",
                    {{"balance", {{"vnd", 5}}}, {"credit", 6}},
                    5},
        BalanceCase{
            "empty_object_under_key_goes_on", {{"balance", json::object()}, {"credit", 6}}, 6},
        BalanceCase{"container_order", {{"user", {{"vnd", 1}}}, {"data", {{"vnd", 2}}}}, 2},
        BalanceCase{"container_not_object", {{"data", json::array({{{"vnd", 2}}})}}, std::nullopt},
        BalanceCase{"boolean", true, std::nullopt}, BalanceCase{"number", 12, 12},
        BalanceCase{"text", "75.000đ", 75000}, BalanceCase{"array", json::array({1}), std::nullopt},
        BalanceCase{"null", nullptr, std::nullopt},
        BalanceCase{"no_keys", {{"x", 1}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseBalance, StopsAtADepthNoWalletReaches) {
  json shallow = {{"vnd", 1}};
  for (int i = 0; i < 20; ++i) shallow = {{"data", shallow}};
  EXPECT_EQ(parse_balance(shallow), 1);
  json deep = {{"vnd", 1}};
  // The move hands the chain on; copying it on each turn would make the work grow with the square
  // of the depth.
  for (int i = 0; i < 100000; ++i) deep = {{"data", std::move(deep)}};
  EXPECT_EQ(parse_balance(deep), std::nullopt);
}

struct WalletCase {
  const char* name;
  json answer;
  json expected;
};

class ParseWalletInfo : public ::testing::TestWithParam<WalletCase> {};

TEST_P(ParseWalletInfo, GivesTheFourKeys) {
  json info = parse_wallet_info(GetParam().answer);
  // The studio's writer, which (unlike dump) tells an infinity or NaN from null.
  EXPECT_EQ(write_json(info), write_json(GetParam().expected));
  // Amounts are floating-point numbers, as the page and the log expect.
  for (const char* key : {"available", "balance", "spent"})
    EXPECT_TRUE(info[key].is_null() || info[key].is_number_float()) << key;
}

// Pass amounts as doubles, because 120 would be written without ".0" and fail the comparison;
// nullptr stands for an unreadable amount.
json wallet(json available, json balance, json spent, const char* email) {
  return {{"available", available}, {"balance", balance}, {"spent", spent}, {"email", email}};
}

// A null availableVnd falls back to the general search, so a balance of 50 fills both amounts.
// Without balanceVnd, balance repeats available; but a balanceVnd of -Infinity gives null, not the
// available 7. spentVnd counts only as a number, so the text "5.000" is ignored. Booleans become
// 1.0 and 0.0 here, although num refuses them. The email is trimmed, a falsy one becomes empty
// text and the number 5 becomes "5".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseWalletInfo,
    ::testing::Values(
        WalletCase{"own_keys",
                   {{"availableVnd", 120}, {"spentVnd", 5}, {"email", "  a@b.vn \n"}},
                   wallet(120.0, 120.0, 5.0, "a@b.vn")},
        WalletCase{"nested_text",
                   {{"data", {{"balance", "1.234.567đ"}}}},
                   wallet(1234567.0, 1234567.0, nullptr, "")},
        WalletCase{"null_available",
                   {{"availableVnd", nullptr}, {"balance", 50}},
                   wallet(50.0, 50.0, nullptr, "")},
        WalletCase{"spent_text_not_read",
                   {{"availableVnd", 1}, {"spentVnd", "5.000"}},
                   wallet(1.0, 1.0, nullptr, "")},
        WalletCase{"text_answer", "75.000đ", wallet(75000.0, 75000.0, nullptr, "")},
        WalletCase{"array_answer", json::array({1, 2}), wallet(nullptr, nullptr, nullptr, "")},
        WalletCase{"null_answer", nullptr, wallet(nullptr, nullptr, nullptr, "")},
        WalletCase{"balance_own_key",
                   {{"availableVnd", 10}, {"balanceVnd", 30}},
                   wallet(10.0, 30.0, nullptr, "")},
        WalletCase{
            "available_text", {{"availableVnd", "2.000đ"}}, wallet(2000.0, 2000.0, nullptr, "")},
        WalletCase{"booleans_count_as_numbers",
                   {{"availableVnd", true}, {"balanceVnd", false}, {"spentVnd", true}},
                   wallet(1.0, 0.0, 1.0, "")},
        WalletCase{
            "available_object", {{"availableVnd", {{"amount", 9}}}}, wallet(9.0, 9.0, nullptr, "")},
        WalletCase{
            "email_falsy", {{"availableVnd", 1}, {"email", 0}}, wallet(1.0, 1.0, nullptr, "")},
        WalletCase{
            "email_number", {{"availableVnd", 1}, {"email", 5}}, wallet(1.0, 1.0, nullptr, "5")},
        WalletCase{"nothing", json::object(), wallet(nullptr, nullptr, nullptr, "")},
        // Amounts that are no finite number are unreadable, wherever they stand.
        WalletCase{"available_overflows", parse_json(R"({"availableVnd": 1e400, "spentVnd": 5})"),
                   wallet(nullptr, nullptr, 5.0, "")},
        WalletCase{"available_not_a_number", parse_json(R"({"availableVnd": NaN})"),
                   wallet(nullptr, nullptr, nullptr, "")},
        WalletCase{"digits_overflow_in_text",
                   {{"data", {{"balance", std::string(400, '9')}}}},
                   wallet(nullptr, nullptr, nullptr, "")},
        WalletCase{"text_answer_overflows", std::string(400, '9'),
                   wallet(nullptr, nullptr, nullptr, "")},
        WalletCase{"balance_and_spent_not_finite",
                   parse_json(R"({"availableVnd": 7, "balanceVnd": -Infinity, "spentVnd": NaN})"),
                   wallet(7.0, nullptr, nullptr, "")}),
    [](const auto& info) { return std::string(info.param.name); });

struct VndCase {
  json amount;
  const char* text;
};

class FmtVnd : public ::testing::TestWithParam<VndCase> {};

TEST_P(FmtVnd, GroupsThousandsRoundingHalvesToEven) {
  EXPECT_EQ(fmt_vnd(GetParam().amount), GetParam().text) << GetParam().amount.dump();
}

// Ties go to the even neighbour before grouping: 1234.5 gives 1.234đ and 1235.5 gives 1.236đ,
// while -999999.5 grows a group and becomes -1.000.000đ. Text is read as a plain number, so the
// point in "1234.5" is decimal here. Text that is no finite number, such as "abc" or "inf", comes
// back unchanged. 1e20 is beyond 64-bit integers, so grouping can't go through one.
INSTANTIATE_TEST_SUITE_P(
    Examples, FmtVnd,
    ::testing::Values(VndCase{10750, "10.750đ"}, VndCase{1000000, "1.000.000đ"},
                      VndCase{999, "999đ"}, VndCase{0, "0đ"}, VndCase{-0.4, "0đ"},
                      VndCase{1234.5, "1.234đ"}, VndCase{1235.5, "1.236đ"},
                      VndCase{-1234.5, "-1.234đ"}, VndCase{23250.0, "23.250đ"}, VndCase{2.5, "2đ"},
                      VndCase{3.5, "4đ"}, VndCase{0.5, "0đ"}, VndCase{1.5, "2đ"},
                      VndCase{-999999.5, "-1.000.000đ"}, VndCase{"1234.5", "1.234đ"},
                      VndCase{" 50000 ", "50.000đ"}, VndCase{INFINITY, "Infinity"},
                      VndCase{NAN, "NaN"}, VndCase{"abc", "abc"}, VndCase{"inf", "inf"},
                      VndCase{nullptr, "None"}, VndCase{1e20, "100.000.000.000.000.000.000đ"}));

// The search order, seen through parse_balance: with the names k..last present (inserted
// last first, so the answer's own order cannot decide), name k wins. The names are
// written out here, so a misspelt or misplaced key in the code shows.
TEST(BalKeys, AnEarlierKeyWinsWhateverTheAnswerOrder) {
  const std::vector<std::string> balance_keys = {
      "availableVnd", "available_vnd", "available_balance", "availableBalance", "balanceVnd",
      "balance_vnd",  "balance",       "wallet_balance",    "walletBalance",    "available",
      "credit",       "credits",       "remaining",         "amount",           "vnd"};
  // A key added to the code but not to this list stops the test here.
  ASSERT_EQ(_BAL_KEYS.size(), balance_keys.size());
  for (std::size_t k = 0; k < balance_keys.size(); ++k) {
    json answer = json::object();
    // The test j-- > k compares first and decrements after, so the body sees size - 1 down to k,
    // and k = 0 ends cleanly despite the unsigned type. For k = 13 it adds vnd as 14, then amount
    // as 13, and 13 must win.
    for (std::size_t j = balance_keys.size(); j-- > k;)
      answer[balance_keys[j]] = static_cast<double>(j);
    EXPECT_EQ(parse_balance(answer), static_cast<double>(k)) << balance_keys[k];
  }
}

TEST(BalKeys, NestedContainersInTheirOrder) {
  const std::vector<std::string> containers = {"wallet", "data", "result", "user", "account"};
  for (std::size_t k = 0; k < containers.size(); ++k) {
    // The unlisted container comes first and holds a readable -1, so a search that walked into
    // every nested object would return it.
    json answer = {{"unrelated", {{"vnd", -1}}}};
    for (std::size_t j = containers.size(); j-- > k;)
      answer[containers[j]] = {{"vnd", static_cast<double>(j)}};
    EXPECT_EQ(parse_balance(answer), static_cast<double>(k)) << containers[k];
  }
}

}  // namespace
}  // namespace vemto

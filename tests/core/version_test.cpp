/*
 * Runs parse_version and is_newer_version over tables of JSON values, one test per row. The first
 * table fixes how a value is split into runs of digits, the second how two such lists are ordered,
 * so a change to the splitting can also shift the results of the second.
 */
#include "core/version.h"

#include <gtest/gtest.h>

namespace vemto {
namespace {

using Numbers = std::vector<std::string>;

struct ParseCase {
  json text;
  // Digits stay text without leading zeros, so a run too long for an integer type keeps every
  // digit; 007.000 gives 7 and 0.
  Numbers numbers;
};

class ParseVersion : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseVersion, ReadsDigitRuns) {
  EXPECT_EQ(parse_version(GetParam().text), GetParam().numbers) << GetParam().text.dump();
}

// A value without digits, null included, reads as 0, 0, 0 and not as an empty list.
INSTANTIATE_TEST_SUITE_P(
    Examples, ParseVersion,
    ::testing::Values(ParseCase{"2.5.0", {"2", "5", "0"}},
                      ParseCase{"v2.5.0-beta2", {"2", "5", "0", "2"}},
                      ParseCase{"2.10", {"2", "10"}}, ParseCase{"release", {"0", "0", "0"}},
                      ParseCase{"", {"0", "0", "0"}}, ParseCase{"007.000", {"7", "0"}},
                      ParseCase{2.5, {"2", "5"}}, ParseCase{3, {"3"}},
                      ParseCase{nullptr, {"0", "0", "0"}},
                      ParseCase{"1.99999999999999999999999", {"1", "99999999999999999999999"}}));

struct CompareCase {
  json remote;
  json local;
  bool newer;
};

class IsNewerVersion : public ::testing::TestWithParam<CompareCase> {};

TEST_P(IsNewerVersion, ComparesNumberByNumber) {
  EXPECT_EQ(is_newer_version(GetParam().remote, GetParam().local), GetParam().newer)
      << GetParam().remote.dump() << " vs " << GetParam().local.dump();
}

// When one list is the start of the other, the longer one is newer even if it only adds a zero:
// 2.5.0 beats 2.5. For the same reason 2.5.0-beta2, read as 2, 5, 0, 2, beats 2.5.0.
INSTANTIATE_TEST_SUITE_P(
    Examples, IsNewerVersion,
    ::testing::Values(CompareCase{"2.5.1", "2.5.0", true}, CompareCase{"2.5.0", "2.5.0", false},
                      CompareCase{"2.5.0.1", "2.5.0", true}, CompareCase{"2.5", "2.5.0", false},
                      CompareCase{"2.5.0", "2.5", true}, CompareCase{"2.10", "2.9", true},
                      CompareCase{"2.9", "2.10", false}, CompareCase{"02.5", "2.5", false},
                      CompareCase{"2.5.0-beta2", "2.5.0", true}, CompareCase{"", "2.5.0", false},
                      CompareCase{"release", "2.5.0", false}, CompareCase{"3", "2.99.99", true},
                      CompareCase{"1.100000000000000000000", "1.99999999999999999999", true},
                      CompareCase{nullptr, "0.0.1", false}));

}  // namespace
}  // namespace vemto

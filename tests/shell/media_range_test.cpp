// Byte ranges against files of any 64-bit size, beside the answers the server test
// checks for a small file.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/media_request.h"

namespace vemto {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;

TEST(ResolveRange, BoundsNeverOverflowWithHugeFilesOrBounds) {
  struct Case {
    const char* range;
    std::uint64_t size;
    ByteSpan want;
  };
  const Case cases[] = {
      // A suffix longer than the file, on files past the signed 64-bit range.
      {"bytes=-500444444444444444444444444444", kHalf + 256, {0, kHalf + 256, true}},
      {"bytes=-99999999999999999999", kMax, {0, kMax, true}},
      {"bytes=-10", kMax, {kMax - 10, 10, true}},
      {"bytes=5-", kHalf + 10, {5, kHalf + 5, true}},
      {"bytes=0-99999999999999999999", kHalf, {0, kHalf, true}},
      {"bytes=99999999999999999999-", kHalf, {0, kHalf, false}},
      {"bytes=-5", 0, {0, 0, false}},
      {"bytes=0-", 0, {0, 0, false}},
  };
  for (const auto& c : cases) {
    const ByteSpan got = resolve_range(c.range, c.size);
    EXPECT_EQ(got.start, c.want.start) << c.range << " of " << c.size;
    EXPECT_EQ(got.length, c.want.length) << c.range << " of " << c.size;
    EXPECT_EQ(got.partial, c.want.partial) << c.range << " of " << c.size;
  }
}

}  // namespace
}  // namespace vemto

#include "core/catalogues.h"

#include <gtest/gtest.h>

#include "core_test_util.h"

namespace vemto {
namespace {

using testing::fixture_dir;
using testing::read_bytes;

// The whole catalogues, key order and every letter included (en dashes, middle dots,
// price keys as texts), against files made from the published model tables.
TEST(Catalogues, WrittenAsJsonMatchTheModelTables) {
  EXPECT_EQ(write_json(VIDEO_MODELS(), JsonStyle::File),
            read_bytes(fixture_dir() / "video_models.json"));
  EXPECT_EQ(write_json(IMAGE_MODELS(), JsonStyle::File),
            read_bytes(fixture_dir() / "image_models.json"));
}

TEST(Catalogues, DefaultsAndStandardRatios) {
  EXPECT_EQ(RATIOS_STD(), json::array({"16:9", "9:16", "1:1", "4:3", "3:4"}));
  EXPECT_EQ(DEFAULT_VIDEO_MODEL(), "vemto/seedance-2.5");
  EXPECT_EQ(DEFAULT_IMAGE_MODEL(), "req/gpt-image-2");
  EXPECT_TRUE(VIDEO_MODELS().contains(DEFAULT_VIDEO_MODEL()));
  EXPECT_TRUE(IMAGE_MODELS().contains(DEFAULT_IMAGE_MODEL()));
}

// Each record's rules hang together: one price per duration, the default among them,
// fixed models with one duration.
TEST(Catalogues, VideoRecordsAreConsistent) {
  for (const auto& [id, rec] : VIDEO_MODELS().items()) {
    const json& seconds = rec["seconds"];
    ASSERT_EQ(rec["prices"].size(), seconds.size()) << id;
    std::size_t k = 0;
    for (const auto& [key, price] : rec["prices"].items())
      EXPECT_EQ(key, std::to_string(seconds[k++].get<int>())) << id;
    EXPECT_NE(std::find(seconds.begin(), seconds.end(), rec["default"]), seconds.end()) << id;
    EXPECT_EQ(rec["fixed_seconds"].get<bool>(), seconds.size() == 1) << id;
    EXPECT_LE(rec["min_refs"], rec["max_refs"]) << id;
  }
}

}  // namespace
}  // namespace vemto

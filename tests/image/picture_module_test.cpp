// The picture codec module: loaded from the studio library's own folder, only on the first
// picture read, and refused when it is not the studio's module.
#include "platform/picture_module.h"

#include <cstdio>
#include <string>

#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

class PictureModuleTest : public ImageTest {};

TEST_F(PictureModuleTest, OnlyTheStudiosModuleAtAPathIsTaken) {
  write_text(pics() / "fake.so", "not a library");
  const std::string module = picture_module_path();
  const std::string folder = module.substr(0, module.rfind('/') + 1);
  struct Case {
    std::string path;
    std::string error_has;  // empty: the module loads
  } cases[] = {
      {module, ""},
      // A bare name would be looked up along the library search path.
      {PICTURE_MODULE_FILE, "unknown"},
      {"", "unknown"},
      {(pics() / "missing.so").string(), "missing.so"},
      {(pics() / "fake.so").string(), "fake.so"},
      // A library, but not one with the codec's entry point.
      {folder + "libvemto_core.so", PICTURE_ENTRY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const PictureModule m = load_picture_module(c.path);
    if (c.error_has.empty()) {
      EXPECT_NE(m.small_jpeg, nullptr) << m.error;
      EXPECT_NE(m.thumbnail, nullptr) << m.error;
      EXPECT_EQ(m.error, "");
    } else {
      EXPECT_EQ(m.small_jpeg, nullptr);
      EXPECT_EQ(m.thumbnail, nullptr);
      EXPECT_NE(m.error.find(c.error_has), std::string::npos) << m.error;
    }
  }
}

// In a process of the studio's library alone, libvips is mapped by the first picture read
// and not before it.
TEST_F(PictureModuleTest, LibvipsComesInWithTheFirstPictureRead) {
  save_picture(solid(40, 30, {10, 120, 200}), pics() / "small.png");
  const std::string cmd =
      "'" + std::string(IMAGE_LAZY_PROBE) + "' '" + (pics() / "small.png").string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(line), "no image/jpeg yes\n");
}

}  // namespace
}  // namespace vemto::testing

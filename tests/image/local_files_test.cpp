// Name rules of the dialogs: extensions, the pickers' filters, and the GTK side's
// patterns that match names in any letter case.
#include "image/local_files.h"

#include <fnmatch.h>

#include "core/file_io.h"
#include "shell/file_dialogs.h"
#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

TEST(LowerExtension, Table) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"/v/Clip.MP4", ".mp4"}, {"photo.JPEG", ".jpeg"},
      {"a.b.Webp", ".webp"},   {"movie", ""},
      {".hidden", ""},         {"..twice", ""},
      {".cfg.Mov", ".mov"},    {"/dir.d/name", ""},
      {"trailing.", "."},      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_extension(c.path), c.ext) << c.path;
}

TEST(PickFilters, ImagesFirstThenEverything) {
  auto f = image_pick_filters();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].text, "Image Files (*.png;*.jpg;*.jpeg;*.webp)");
  EXPECT_EQ(f[0].patterns, (std::vector<std::string>{"*.png", "*.jpg", "*.jpeg", "*.webp"}));
  EXPECT_EQ(f[1].text, "All files (*.*)");
  EXPECT_EQ(f[1].patterns, std::vector<std::string>{"*"});
}

// GTK 3 matches patterns case-sensitively, fnmatch-style; the converted pattern must take
// every spelling of the extension and nothing else.
TEST(AnyCasePattern, MatchesEverySpellingOnly) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.png", "a.png", true},    {"*.png", "A.PNG", true},    {"*.png", "b.Png", true},
      {"*.png", "a.pngx", false},  {"*.jpeg", "X.JPEG", true},  {"*.jpeg", "x.jpg", false},
      {"*.mp4", "CLIP.MP4", true}, {"*", "no_extension", true}, {"*", ".hidden", true},
      {"*.[a]", "x.[A]", true},    {"*.[a]", "x.a", false},
  };
  for (const auto& c : cases) {
    const std::string p = any_case_pattern(c.pattern);
    EXPECT_EQ(::fnmatch(p.c_str(), c.name, 0) == 0, c.match)
        << c.pattern << " -> " << p << " on " << c.name;
  }
  EXPECT_EQ(any_case_pattern("*.mp4"), "*.[mM][pP]4");
}

}  // namespace
}  // namespace vemto::testing

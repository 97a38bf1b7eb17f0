/*
 * Checks base64 encoding and the search for the logo image, which gives a data URI or empty text.
 * Each search case fills two temporary folders with files whose content names their folder and
 * file, so the URI shows which copy was picked. The expected URIs are built with base64_encode
 * itself, so these cases rely on the fixed pairs in the Base64 test.
 */
#include "core/logo.h"

#include <gtest/gtest.h>

#include "core_test_util.h"

namespace vemto {
namespace {

using testing::make_unreadable;
using testing::TempDir;
using testing::write_bytes;

TEST(Base64, StandardWithPadding) {
  // The last input needs its length given, because a plain literal would end at its leading NUL
  // byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out);
}

enum class Place { None, Res, Script, Both, Unreadable };

struct LogoCase {
  const char* name;
  Place png;
  Place jpg;
  std::string expected;  // "" for none
};

class LogoSearch : public ::testing::TestWithParam<LogoCase> {};

void put(const TempDir& res, const TempDir& script, const char* file, Place place) {
  const std::string res_bytes = std::string("R-") + file;
  const std::string script_bytes = std::string("S-") + file;
  switch (place) {
    case Place::None:
      break;
    case Place::Res:
      write_bytes(res.path() / file, res_bytes);
      break;
    case Place::Script:
      write_bytes(script.path() / file, script_bytes);
      break;
    case Place::Both:
      write_bytes(res.path() / file, res_bytes);
      write_bytes(script.path() / file, script_bytes);
      break;
    case Place::Unreadable:
      make_unreadable(res.path() / file);
      break;
  }
}

TEST_P(LogoSearch, PicksTheFirstReadableFile) {
  TempDir res, script;
  put(res, script, "icon.png", GetParam().png);
  put(res, script, "logo_src.jpg", GetParam().jpg);
  EXPECT_EQ(_logo_data_uri(res.str(), script.str()), GetParam().expected);
}

const std::string kResPng = "data:image/png;base64," + base64_encode("R-icon.png");
const std::string kScriptPng = "data:image/png;base64," + base64_encode("S-icon.png");
const std::string kResJpg = "data:image/jpeg;base64," + base64_encode("R-logo_src.jpg");
const std::string kScriptJpg = "data:image/jpeg;base64," + base64_encode("S-logo_src.jpg");

// The file name outranks the folder: icon.png in the script folder beats logo_src.jpg in the
// resource folder. For one name, the resource folder comes first. An unreadable file is passed
// over like an absent one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogoSearch,
    ::testing::Values(LogoCase{"none", Place::None, Place::None, ""},
                      LogoCase{"png_in_both_res_wins", Place::Both, Place::Both, kResPng},
                      LogoCase{"png_in_script_only", Place::Script, Place::Res, kScriptPng},
                      LogoCase{"only_jpg_in_script", Place::None, Place::Script, kScriptJpg},
                      LogoCase{"unreadable_png_falls_to_jpg", Place::Unreadable, Place::Res,
                               kResJpg},
                      LogoCase{"unreadable_png_no_jpg", Place::Unreadable, Place::None, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogoSearch, AFolderNamedLikeTheLogoIsPassedOver) {
  TempDir res, script;
  // The path exists but holds no readable file, so a bare existence check would end the search too
  // early.
  std::filesystem::create_directory(res.path() / "icon.png");
  write_bytes(script.path() / "icon.png", "S-icon.png");
  EXPECT_EQ(_logo_data_uri(res.str(), script.str()), kScriptPng);
}

}  // namespace
}  // namespace vemto

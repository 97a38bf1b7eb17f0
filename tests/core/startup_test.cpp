/*
 * Checks the steps that run before the program's window opens: telling a child-window command line
 * from a normal start, fixing the global paths and addresses, migrating old files and finding the
 * program's folders. The start-up functions return nothing that is checked here; their results are
 * read from globals such as APP_DIR and CFG_FILE, so those mean something only after the call.
 * Temporary folders and environment overrides stand in for the user's own.
 */
#include "core/startup.h"

#include <gtest/gtest.h>

#include "core/catalogues.h"
#include "core/constants.h"
#include "core_test_util.h"

namespace vemto {
namespace {

using testing::EnvOverride;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

struct ArgsCase {
  const char* name;
  std::vector<const char*> argv;
  bool child;
  const char* address;
  const char* storage;
};

class ChildWindowArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ChildWindowArgs, OnlyAnExactFirstSwitchWithAnAddress) {
  const ArgsCase& c = GetParam();
  // The vector has no null pointer at its end, so the function must go by the count; reading
  // argv[argc] would run past the data.
  auto args = child_window_args(static_cast<int>(c.argv.size()), c.argv.data());
  // ASSERT, because args is dereferenced below and an empty optional must not be.
  ASSERT_EQ(args.has_value(), c.child);
  if (c.child) {
    EXPECT_EQ(args->first, c.address);
    EXPECT_EQ(args->second, c.storage);
  }
}

// The switch must stand right after the program name, in exact case, with an address behind it. A
// missing storage folder and an empty one both give empty text, and later arguments are ignored.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ChildWindowArgs,
    ::testing::Values(
        ArgsCase{"address_only",
                 {"vemto-studio", "--webview", "https://s/topup"},
                 true,
                 "https://s/topup",
                 ""},
        ArgsCase{"with_storage",
                 {"vemto-studio", "--webview", "https://s", "/d/webview"},
                 true,
                 "https://s",
                 "/d/webview"},
        ArgsCase{
            "empty_storage", {"vemto-studio", "--webview", "https://s", ""}, true, "https://s", ""},
        ArgsCase{"fifth_ignored",
                 {"vemto-studio", "--webview", "https://s", "/d", "extra"},
                 true,
                 "https://s",
                 "/d"},
        ArgsCase{"switch_alone", {"vemto-studio", "--webview"}, false, "", ""},
        ArgsCase{"switch_second", {"vemto-studio", "x", "--webview", "https://s"}, false, "", ""},
        ArgsCase{"other_case", {"vemto-studio", "--WebView", "https://s"}, false, "", ""},
        ArgsCase{"no_arguments", {"vemto-studio"}, false, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupWithFolders, FixesConstantsPathsAndMigrates) {
  TempDir home, program;
  // An old config lies in the program folder; the read of CFG_FILE below proves that start-up
  // carried its bytes into the data folder.
  write_bytes(program.path() / "vemto_video_config.json", "{\"model\": \"veo-3.1\"}");
  const std::string app_dir = home.str("cfg/VemtoVideo");
  startup_with_folders(app_dir, program.str(), program.str());

  EXPECT_EQ(APP_NAME, "Vemto Video Studio");
  EXPECT_EQ(APP_VERSION, "2.5.0");
  // These addresses are compared relative to SITE because a test build lets the environment change
  // it.
  EXPECT_EQ(BASE, SITE + "/v1");
  EXPECT_EQ(WALLET_URL, SITE + "/api/wallet");
  EXPECT_EQ(TOPUP_URL, SITE + "/dashboard/topup");
  EXPECT_EQ(MAX_BODY_MB, 20);
  EXPECT_TRUE(FROZEN);
  EXPECT_EQ(APP_DIR, app_dir);
  EXPECT_EQ(CFG_FILE, app_dir + "/vemto_video_config.json");
  EXPECT_EQ(HIST_FILE, app_dir + "/vemto_video_jobs.json");
  EXPECT_EQ(IMG_HIST_FILE, app_dir + "/vemto_image_jobs.json");
  EXPECT_EQ(MODELS_CACHE_FILE, app_dir + "/vemto_models_cache.json");
  EXPECT_EQ(WEBVIEW_STORE, app_dir + "/webview");
  EXPECT_EQ(THUMB_CACHE_DIR, app_dir + "/webview/cache/thumbnails");
  EXPECT_FALSE(std::filesystem::exists(WEBVIEW_STORE));  // main creates it, not start-up
  EXPECT_EQ(read_bytes(CFG_FILE), "{\"model\": \"veo-3.1\"}");
  EXPECT_EQ(VIDEO_MODELS().size(), 7u);
}

TEST(SiteAddress, TestBuildsTakeTheEnvironmentWithoutTrailingSlash) {
  ASSERT_TRUE(site_env_allowed()) << "the test build turns VEMTO_ALLOW_SITE_ENV on";
  {
    // The inner block ends this override before the next one sets the same variable. An empty
    // value counts as unset and gives the built-in address.
    EnvOverride site("VEMTO_SITE", "http://127.0.0.1:8123/");
    EXPECT_EQ(site_address(), "http://127.0.0.1:8123");
  }
  EnvOverride site("VEMTO_SITE", "");
  EXPECT_EQ(site_address(), "https://vemto.example");
}

// The real entry as the launcher calls it: "--webview" without an address is a normal
// start, whose data folder comes from the environment and is made, with the program's
// own folder as the migration's source.
TEST(ModuleStartup, SwitchAloneStartsNormallyAndMakesTheDataFolder) {
  TempDir home;
  // Points the data folder into the temporary one; otherwise the test would use the real user's
  // configuration.
  EnvOverride xdg("XDG_CONFIG_HOME", home.str("cfg"));
  const char* argv[] = {"vemto-studio", "--webview", nullptr};
  module_startup(2, const_cast<char**>(argv));
  EXPECT_EQ(APP_DIR, home.str("cfg") + "/VemtoVideo");
  EXPECT_TRUE(std::filesystem::is_directory(APP_DIR));
  EXPECT_EQ(CFG_FILE, APP_DIR + "/vemto_video_config.json");
  EXPECT_EQ(SCRIPT_DIR, program_dir());
  EXPECT_EQ(RES_DIR, resource_dir(program_dir()));
  EXPECT_EQ(APP_VERSION, "2.5.0");
}

TEST(ModuleStartup, ADataFolderThatCannotBeMadeFailsTheStart) {
  TempDir home;
  // A regular file can't have children, so creating the data folder below it fails whatever rights
  // the user running the test has.
  write_bytes(home.path() / "cfg", "a file where the folder's parent should be");
  EnvOverride xdg("XDG_CONFIG_HOME", home.str("cfg"));
  const char* argv[] = {"vemto-studio", nullptr};
  EXPECT_THROW(module_startup(1, const_cast<char**>(argv)), std::filesystem::filesystem_error);
}

TEST(ResourceDir, InstalledLayoutElseTheProgramFolder) {
  TempDir root;
  std::filesystem::create_directories(root.path() / "bin");
  // At this point only bin exists, so the program folder itself is the answer. Once
  // share/vemto-studio appears beside bin, the same call must prefer it.
  EXPECT_EQ(resource_dir(root.str("bin")), root.str("bin"));
  std::filesystem::create_directories(root.path() / "share/vemto-studio");
  EXPECT_EQ(resource_dir(root.str("bin")), root.str("share/vemto-studio"));
}

TEST(ProgramDir, IsTheFolderOfTheRunningExecutable) {
  // test_core is this test program's file name; renaming the executable breaks the check.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(program_dir()) / "test_core"));
}

}  // namespace
}  // namespace vemto

/*
 * Checks where user data and videos are kept, how private folders are made, and how old data files
 * are copied to a new folder. The choice of the data folder takes the system, environment and home
 * as arguments, so the rules of several systems run on one machine. The other tests work on real
 * temporary folders. Some change the umask, an environment variable or the file-size limit, which
 * belong to the whole process, so each change is undone before other tests run.
 */
#include "core/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>

#include "core/file_io.h"
#include "core_test_util.h"

namespace vemto {
namespace {

using testing::entries;
using testing::EnvOverride;
using testing::FileSizeLimit;
using testing::make_unreadable;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The home and expected paths use the separators of the system named in the case, not those of the
// machine running the test.
struct DirCase {
  const char* name;
  const char* system;
  std::map<std::string, std::string> env;
  const char* home;
  const char* expected;
};

class UserDataDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(UserDataDir, ChoosesTheBaseBySystem) {
  const DirCase& c = GetParam();
  // An unset variable gives nullopt and an empty one gives an empty string, so the table can test
  // the two apart.
  EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = c.env.find(name);
    if (it == c.env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(user_data_dir_path(c.system, env, c.home), c.expected);
}

// An empty variable counts as unset. Without APPDATA, Windows falls back to the home folder
// itself, while Linux falls back to .config below it. A variable of another system is ignored, and
// an unlisted system such as FreeBSD follows the Linux rule.
INSTANTIATE_TEST_SUITE_P(
    Branches, UserDataDir,
    ::testing::Values(
        DirCase{"windows_appdata",
                "Windows",
                {{"APPDATA", "C:\\Users\\an\\AppData\\Roaming"}},
                "C:\\Users\\an",
                "C:\\Users\\an\\AppData\\Roaming\\VemtoVideo"},
        DirCase{"windows_appdata_empty",
                "Windows",
                {{"APPDATA", ""}},
                "C:\\Users\\an",
                "C:\\Users\\an\\VemtoVideo"},
        DirCase{
            "windows_appdata_unset", "Windows", {}, "C:\\Users\\an", "C:\\Users\\an\\VemtoVideo"},
        DirCase{"windows_ignores_xdg",
                "Windows",
                {{"XDG_CONFIG_HOME", "/x"}},
                "C:\\Users\\an",
                "C:\\Users\\an\\VemtoVideo"},
        DirCase{"macos",
                "Darwin",
                {{"XDG_CONFIG_HOME", "/x"}, {"APPDATA", "/y"}},
                "/Users/an",
                "/Users/an/Library/Application Support/VemtoVideo"},
        DirCase{"linux_xdg", "Linux", {{"XDG_CONFIG_HOME", "/cfg"}}, "/home/an", "/cfg/VemtoVideo"},
        DirCase{"linux_xdg_unset", "Linux", {}, "/home/an", "/home/an/.config/VemtoVideo"},
        DirCase{"linux_xdg_empty",
                "Linux",
                {{"XDG_CONFIG_HOME", ""}},
                "/home/an",
                "/home/an/.config/VemtoVideo"},
        DirCase{"other_system_like_linux",
                "FreeBSD",
                {{"APPDATA", "/y"}},
                "/home/an",
                "/home/an/.config/VemtoVideo"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real wrapper: creates the folder, accepts an existing one, fails on a file in its place.
TEST(UserDataDirReal, CreatesReusesAndFailsOnAFile) {
  TempDir home;
  // The cfg folder does not exist yet, so the call below has to make the parent as well. The old
  // value of the variable returns when the test ends.
  EnvOverride xdg("XDG_CONFIG_HOME", home.str("cfg"));
  const std::string dir = _user_data_dir();
  EXPECT_EQ(dir, home.str("cfg") + "/VemtoVideo");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(_user_data_dir(), dir);  // an existing folder is no error
  // This removal works only on an empty folder, so it also relies on _user_data_dir having put
  // nothing inside.
  std::filesystem::remove(dir);
  write_bytes(dir, "not a folder");
  EXPECT_THROW(_user_data_dir(), std::filesystem::filesystem_error);
}

// Folders that hold the user's settings or a site's login are closed to other local users,
// whatever the umask; only the web storage folders are tightened when found open.
struct ModeCase {
  const char* name;
  std::function<std::string(TempDir&)> make;  // the folder, made as the case says
  mode_t expected;
  mode_t parent_expected;  // of the folder above; 0: not looked at
};

// The test library finds this overload through the argument's namespace. Without it, a failing
// case would be printed as the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class FolderModes : public ::testing::TestWithParam<ModeCase> {};

// Under this umask an ordinary new folder gets 0777 without 022, which is 0755. A result of 0700
// therefore shows that the code asked for it.
TEST_P(FolderModes, UnderUmask022) {
  const ModeCase& c = GetParam();
  TempDir root;
  // The umask is put back before the first ASSERT, whose early return would otherwise leave it
  // changed for later tests.
  const mode_t old_mask = ::umask(022);
  const std::string dir = c.make(root);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  // The mask drops the file type bits but keeps the set-id and sticky bits, so an unwanted one
  // would fail the comparison.
  EXPECT_EQ(st.st_mode & 07777, c.expected);
  if (c.parent_expected) {
    ASSERT_EQ(::stat(std::filesystem::path(dir).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.parent_expected);
  }
}

// The explicit chmod fixes the mode at 0755 under any umask, so the folder is surely open to
// others before the code under test sees it.
std::string made_open(TempDir& root, const std::string& name) {
  const std::string dir = root.str(name);
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  return dir;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, FolderModes,
    ::testing::Values(ModeCase{"data_folder_made",
                               [](TempDir& root) {
                                 // The override lasts only for this lambda. The returned path is
                                 // computed before the destructor puts the old value back.
                                 EnvOverride xdg("XDG_CONFIG_HOME", root.str("cfg"));
                                 return _user_data_dir();
                               },
                               0700, 0755},
                      ModeCase{"data_folder_found_keeps_its_mode",
                               [](TempDir& root) {
                                 made_open(root, "cfg/VemtoVideo");
                                 EnvOverride xdg("XDG_CONFIG_HOME", root.str("cfg"));
                                 return _user_data_dir();
                               },
                               0755, 0},
                      ModeCase{"private_folder_made_with_parents",
                               [](TempDir& root) {
                                 const std::string dir = root.str("a/b/webview");
                                 // The trailing slash checks that webview still gets 0700 and the
                                 // parents above it keep the ordinary mode. The lambda returns the
                                 // path without the slash, since parent_path of "webview/" would
                                 // be webview itself and not b.
                                 EXPECT_TRUE(make_private_folder(dir + "/", true));
                                 return dir;
                               },
                               0700, 0755},
                      ModeCase{"web_storage_found_open_is_tightened",
                               [](TempDir& root) {
                                 const std::string dir = made_open(root, "webview");
                                 EXPECT_TRUE(make_private_folder(dir, true));
                                 return dir;
                               },
                               0700, 0},
                      ModeCase{"found_open_untouched_without_tighten",
                               [](TempDir& root) {
                                 const std::string dir = made_open(root, "other");
                                 // Success means that the folder is there, not that it is private:
                                 // without the tighten flag it stays at 0755.
                                 EXPECT_TRUE(make_private_folder(dir, false));
                                 return dir;
                               },
                               0755, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A file in the way gives false here, whereas _user_data_dir throws for the same situation.
TEST(FolderModes, APrivateFolderInPlaceOfAFileFails) {
  TempDir root;
  write_bytes(root.str("webview"), "not a folder");
  EXPECT_FALSE(make_private_folder(root.str("webview"), true));
}

struct VideoDirCase {
  const char* name;
  std::vector<std::string> folders;
  std::vector<std::string> files;
  const char* expected;  // relative to home
};

class DefaultVideoDir : public ::testing::TestWithParam<VideoDirCase> {};

// The order is Movies, Videos, Downloads and then home itself. The result names a Vemto Studio
// folder that need not exist yet, because the function only chooses a path.
TEST_P(DefaultVideoDir, FirstExistingFolder) {
  TempDir home;
  for (const auto& f : GetParam().folders) std::filesystem::create_directory(home.path() / f);
  for (const auto& f : GetParam().files) write_bytes(home.path() / f, "x");
  const auto before = entries(home.path());
  EXPECT_EQ(_default_video_dir(home.str()), home.str(GetParam().expected));
  EXPECT_EQ(entries(home.path()), before);  // creates nothing
}

// A regular file named Movies or Videos does not count as a folder. In the last case only such a
// file exists, so the result lies directly in home.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultVideoDir,
    ::testing::Values(
        VideoDirCase{"movies_first", {"Movies", "Videos", "Downloads"}, {}, "Movies/Vemto Studio"},
        VideoDirCase{"videos_without_movies", {"Videos", "Downloads"}, {}, "Videos/Vemto Studio"},
        VideoDirCase{
            "movies_file_passed_over", {"Downloads"}, {"Movies"}, "Downloads/Vemto Studio"},
        VideoDirCase{"none", {}, {"Videos"}, "Vemto Studio"}),
    [](const auto& info) { return std::string(info.param.name); });

// Files move from script, the old folder, to app, the new one. The test library builds a new
// fixture for each test, so both start empty.
class Migration : public ::testing::Test {
 protected:
  TempDir script, app;
  std::string old_path(const char* n) const { return script.str(n); }
  std::string new_path(const char* n) const { return app.str(n); }

  // An old file with fixed, recognisable times and mode.
  void old_file(const char* name, const std::string& content, mode_t mode = 0640) {
    // The content comes first, since writing would change the modification time that is set last.
    write_bytes(old_path(name), content);
    ::chmod(old_path(name).c_str(), mode);
    // The first entry is the access time and the second the modification time. Different seconds
    // show a swap, and the odd nanoseconds show a copy that rounds to whole seconds.
    const struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    ::utimensat(AT_FDCWD, old_path(name).c_str(), times, 0);
  }
};

TEST_F(Migration, CopiesContentModeAndTimesAndKeepsTheOld) {
  // A default umask would not produce 0604, so the copy can have this mode only by taking it from
  // the old file.
  old_file("vemto_video_config.json", "{\"out_dir\": \"/x\"}", 0604);
  old_file("vemto_models_cache.json", "{}");
  migrate_data_files(script.str(), app.str());

  for (const char* n : {"vemto_video_config.json", "vemto_models_cache.json"}) {
    struct stat a, b;  // before any read here moves the access time
    ASSERT_EQ(::stat(old_path(n).c_str(), &a), 0);
    ASSERT_EQ(::stat(new_path(n).c_str(), &b), 0);
    EXPECT_EQ(read_bytes(new_path(n)), read_bytes(old_path(n))) << n;
    EXPECT_EQ(b.st_mode & 07777, a.st_mode & 07777) << n;
    EXPECT_EQ(b.st_mtim.tv_sec, 1500000000) << n;
    EXPECT_EQ(b.st_mtim.tv_nsec, 987654321) << n;
    EXPECT_EQ(b.st_atim.tv_sec, 1600000000) << n;
  }
  EXPECT_EQ(entries(app.path()),
            (std::vector<std::string>{"vemto_models_cache.json", "vemto_video_config.json"}));
  EXPECT_TRUE(std::filesystem::exists(old_path("vemto_video_config.json")));
}

TEST_F(Migration, NeverOverwritesAnythingAtTheNewPath) {
  old_file("vemto_video_config.json", "old settings");
  old_file("vemto_video_jobs.json", "old jobs");
  write_bytes(new_path("vemto_video_config.json"), "newer settings");
  // An existence check that follows links reports false for a broken one, so the code must look at
  // the link itself or it would take this path for free.
  std::filesystem::create_symlink("nowhere", new_path("vemto_video_jobs.json"));  // broken link
  migrate_data_files(script.str(), app.str());
  EXPECT_EQ(read_bytes(new_path("vemto_video_config.json")), "newer settings");
  EXPECT_TRUE(std::filesystem::is_symlink(new_path("vemto_video_jobs.json")));
  EXPECT_FALSE(std::filesystem::exists(script.path() / "nowhere"));
}

// A folder under a data file's name is passed over without an error, and no empty entry appears in
// its place.
TEST_F(Migration, AFolderIsNotCopied) {
  std::filesystem::create_directory(old_path("vemto_image_jobs.json"));
  migrate_data_files(script.str(), app.str());
  EXPECT_TRUE(entries(app.path()).empty());
}

// The first file fails on reading. It may leave no partial copy and may not stop the loop, so the
// image jobs still arrive.
TEST_F(Migration, AFailedCopyLeavesNothingAndTheOthersGoOn) {
  make_unreadable(old_path("vemto_video_config.json"));
  old_file("vemto_image_jobs.json", "[]");
  migrate_data_files(script.str(), app.str());
  EXPECT_EQ(entries(app.path()), std::vector<std::string>{"vemto_image_jobs.json"});
}

// The 100,000 bytes cannot fit within the 4096 byte limit, so the copy breaks off part way. A
// partial file left at the new path would count as already present, and since existing files are
// not overwritten, the jobs would never be copied again.
TEST_F(Migration, ACopyStoppedByAFullDiskLeavesNothing) {
  old_file("vemto_video_jobs.json", std::string(100000, 'x'));
  {
    FileSizeLimit limit(4096);
    migrate_data_files(script.str(), app.str());
  }
  EXPECT_TRUE(entries(app.path()).empty());
  migrate_data_files(script.str(), app.str());  // the next start tries again
  EXPECT_EQ(read_bytes(new_path("vemto_video_jobs.json")), std::string(100000, 'x'));
}

}  // namespace
}  // namespace vemto

/*
 * Checks reading, saving and tidying of JSON data files on real files in temporary folders. Most
 * saving tests store a first version, provoke a second save that succeeds or fails, then compare
 * both the bytes and the folder listing, so a leftover temporary shows up as well as wrong
 * content. Later tests cover the sweep of temporaries from killed runs and the renaming of damaged
 * files. The file-size limit and the folder sync observer outlive a single call, so each test ends
 * them itself.
 */
#include "core/data_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "core/file_io.h"
#include "core_test_util.h"

namespace vemto {
namespace {

using testing::entries;
using testing::FileSizeLimit;
using testing::make_unreadable;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

struct BadFile {
  const char* name;
  std::string content;
};

class LoadDefault : public ::testing::TestWithParam<BadFile> {};

// load_json hides why it fell back, while read_json_file tells. A file that exists but does not
// parse is Unreadable, even when it is empty, and never Missing.
TEST_P(LoadDefault, GivesTheDefault) {
  TempDir dir;
  write_bytes(dir.path() / "f.json", GetParam().content);
  const json fallback = {{"default", true}};
  EXPECT_EQ(load_json(dir.str("f.json"), fallback), fallback);
  EXPECT_EQ(read_json_file(dir.str("f.json")).state, FileState::Unreadable);
}

// The content must be exactly one JSON value in valid UTF-8. A second object on the next line, a
// byte order mark or a lone Latin-1 byte such as F4 before a space each refuse the whole file.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadDefault,
    ::testing::Values(BadFile{"empty", ""}, BadFile{"blank", " \n "},
                      BadFile{"truncated",
                              "[\n  {\n    \"id\": \"vid_1\",\n    \"status\": \"comp"},
                      BadFile{"bom", "\xEF\xBB\xBF{\"a\": 1}"},
                      BadFile{"invalid_utf8", "{\"prompt\": \"C\xf4 g\xe1i\"}"},
                      BadFile{"trailing_text", "{\"a\": 1}\n{\"b\": 2}"},
                      BadFile{"not_json", "<html>oops</html>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadJson, MissingFileAndFolderGiveTheDefault) {
  TempDir dir;
  EXPECT_EQ(load_json(dir.str("none.json"), json::array()), json::array());
  EXPECT_EQ(read_json_file(dir.str("none.json")).state, FileState::Missing);
  EXPECT_EQ(load_json(dir.str(), 7), 7);  // a folder at the path
}

// The path exists here, so the state is Unreadable and not Missing, although load_json gives its
// fallback in both cases.
TEST(LoadJson, AFileThatCannotBeReadGivesTheDefault) {
  TempDir dir;
  make_unreadable(dir.path() / "f.json");
  EXPECT_EQ(load_json(dir.str("f.json"), "fallback"), "fallback");
  EXPECT_EQ(read_json_file(dir.str("f.json")).state, FileState::Unreadable);
}

// The fallback's type puts no demand on the stored value: 42 comes back although the fallback is
// an object. A line end after the value is accepted too.
TEST(LoadJson, ReturnsAnyStoredValue) {
  TempDir dir;
  write_bytes(dir.path() / "n.json", "42");
  EXPECT_EQ(load_json(dir.str("n.json"), json::object()), 42);
  write_bytes(dir.path() / "o.json", "{\"a\": [1, 2]}\n");
  EXPECT_EQ(load_json(dir.str("o.json"), json::array()), json({{"a", {1, 2}}}));
}

TEST(LoadJson, ReadsBackNaNAndInfinity) {
  TempDir dir;
  const std::string path = dir.str("f.json");
  save_json(path, {{"nan", NAN}, {"inf", INFINITY}, {"ninf", -INFINITY}});
  json v = load_json(path, nullptr);
  // A failed load gives null, and v["nan"] on null would quietly add a member, so the test has to
  // stop here first.
  ASSERT_TRUE(v.is_object());
  // NaN is not equal to itself, so a comparison with NAN would fail even for a correct value.
  EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
  EXPECT_EQ(v["inf"].get<double>(), INFINITY);
  EXPECT_EQ(v["ninf"].get<double>(), -INFINITY);
}

TEST(SaveJson, WritesTheFileLayoutWithoutLineEndOrBom) {
  TempDir dir;
  const std::string path = dir.str("cfg.json");
  // The keys go in as "5" and then "10". Sorting them as text would put "10" first, so the
  // expected bytes also prove that insertion order is kept.
  json prices = json::object();
  prices["5"] = 7000;
  prices["10"] = 10750;
  save_json(path, {{"prompt", "Hội An"}, {"prices", prices}, {"images", json::array()}});
  EXPECT_EQ(read_bytes(path),
            "{\n  \"prompt\": \"Hội An\",\n  \"prices\": {\n    \"5\": 7000,\n    \"10\": 10750\n"
            "  },\n  \"images\": []\n}");
  json back = load_json(path, nullptr);
  EXPECT_TRUE(back["prices"].contains("5"));
  save_json(path, json::array());
  EXPECT_EQ(read_bytes(path), "[]");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cfg.json"});
}

// A save puts a new file in place of the old one by renaming, so the old mode survives only if it
// is carried over to the new file.
TEST(SaveJson, KeepsThePermissionBitsOfTheOldFile) {
  TempDir dir;
  const std::string path = dir.str("cfg.json");
  save_json(path, json::object());
  ::chmod(path.c_str(), 0640);
  save_json(path, {{"a", 1}});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A rename needs write permission on the folder, not on the file it replaces, so the saver has to
// respect the read-only mode of the file itself.
TEST(SaveJson, AFileWeMayNotWriteIsLeftAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  TempDir dir;
  const std::string path = dir.str("cfg.json");
  save_json(path, 1);
  ::chmod(path.c_str(), 0444);
  save_json(path, 2);
  EXPECT_EQ(read_bytes(path), "1");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cfg.json"});
}

TEST(SaveJson, MissingFolderLeavesNothingAndReturns) {
  TempDir dir;
  save_json(dir.str("no/such/folder/f.json"), {{"a", 1}});
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Binary values have no JSON form, so the save must fail before it touches the file at the path.
TEST(SaveJson, ValueWithoutJsonFormKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.str("f.json");
  save_json(path, {{"a", 1}});
  save_json(path, {{"blob", json::binary({1, 2, 3})}});
  EXPECT_EQ(read_bytes(path), "{\n  \"a\": 1\n}");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"f.json"});
}

TEST(SaveJson, WritesThroughASymbolicLink) {
  TempDir dir;
  save_json(dir.str("real.json"), 1);
  std::filesystem::create_symlink("real.json", dir.path() / "link.json");
  save_json(dir.str("link.json"), 2);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.json"));
  EXPECT_EQ(read_bytes(dir.path() / "real.json"), "2");
}

TEST(SaveJson, FailingHalfWayLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.str("vemto_video_jobs.json");
  const json old = json::array({{{"id", "vid_1"}, {"status", "completed"}}});
  save_json(path, old);
  const std::string before = read_bytes(path);

  json big = json::array();
  // Each entry takes at least 27 bytes in the file layout, so the list needs over 50,000 bytes and
  // the 4096 byte limit below stops it part way.
  for (int i = 0; i < 2000; ++i) big.push_back({{"id", "vid_" + std::to_string(i)}});
  {
    // The limit holds for the whole process, so this scope ends it before the later save that
    // needs the room.
    FileSizeLimit limit(4096);
    save_json(path, big);
  }
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(load_json(path, nullptr), old);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"vemto_video_jobs.json"});

  save_json(path, big);  // the next save, with room again, writes it
  EXPECT_EQ(load_json(path, nullptr), big);
}

TEST(SaveJson, AnswersWhetherTheFileWasWritten) {
  TempDir dir;
  const std::string path = dir.str("cfg.json");
  EXPECT_TRUE(save_json(path, {{"a", 1}}).ok());
  {
    // The new content needs 12 bytes, so the write cannot finish within 4.
    FileSizeLimit full(4);  // a full disk, as the writer sees it
    const SaveResult r = save_json(path, {{"a", 2}});
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_EQ(load_json(path, nullptr), json({{"a", 1}}));
  EXPECT_FALSE(save_json(dir.str("no/such/folder/f.json"), 1).ok());
  EXPECT_FALSE(save_json(path, json::binary({1})).ok());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cfg.json"});
}

// `depth` lists around an empty one.
json nested_lists(int depth) {
  // Depth 0 is the empty list alone and each round wraps it once more, so depth 2 gives [[[]]] and
  // depth 1000 has 1001 pairs of brackets.
  json v = json::array();
  for (int i = 0; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

// The deepest value the reader takes is depth 1000. If a save at 1001 succeeded, it would replace
// a good file with one that the next load refuses, so the saver must apply the same limit.
TEST(SaveJson, NeverWritesWhatTheReaderRefuses) {
  TempDir dir;
  const std::string path = dir.str("jobs.json");
  ASSERT_TRUE(save_json(path, 1).ok());
  struct Row {
    int depth;
    bool saved;
  } rows[] = {{999, true}, {1000, true}, {1001, false}, {5000, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.depth);
    // For a refused row this is the file of the last accepted row: at 1001 it still holds the
    // lists of depth 1000.
    const std::string before = read_bytes(path);
    const json v = nested_lists(r.depth);
    EXPECT_EQ(save_json(path, v).ok(), r.saved);
    if (r.saved) {
      EXPECT_EQ(load_json(path, nullptr), v);  // what was written reads back
    } else {
      EXPECT_EQ(read_bytes(path), before);  // the earlier file stays
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"jobs.json"});
  }
}

TEST(SaveJson, FlushesTheFolderAfterTheRename) {
  TempDir dir;
  const std::string path = dir.str("cfg.json");
  std::vector<std::string> flushed;
  // A call counts only when the file is already at its path. The path is new, so a flush made
  // before the rename would not be recorded and the comparison below would fail.
  set_folder_sync_observer([&](const std::string& folder) {
    if (std::filesystem::exists(path)) flushed.push_back(folder);
  });
  save_json(path, 1);
  // The observer holds references to this test's locals, so it must be removed before they go out
  // of scope.
  set_folder_sync_observer(nullptr);
  EXPECT_EQ(flushed, std::vector<std::string>{dir.str()});
}

// ---- temporaries left by a killed run ---------------------------------------------------

TEST(StaleTemporaries, OnlyUnheldFilesOfTheExactPatternGo) {
  TempDir dir;
  std::string held_path;
  // The open descriptor marks this temporary as still in use. It stays open until after the sweep,
  // while the stale one below is closed first, and that is the only difference that matters
  // between them.
  const int held = create_temp_beside(dir.str("vemto_video_jobs.json"), held_path);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(is_temp_file_name(std::filesystem::path(held_path).filename().string()));
  // What a write cut off by a kill leaves: the same kind of name, nobody holding it.
  std::string stale_path;
  const int stale = create_temp_beside(dir.str("vemto_img"), stale_path);
  ASSERT_GE(stale, 0);
  ::close(stale);
  const std::string stale_name = std::filesystem::path(stale_path).filename().string();

  // A temporary's name is a dot, a name that is not empty, ".tmp-" and exactly 16 lower-case hex
  // digits. Each entry breaks one part of that and could be a user's own file.
  const std::vector<std::string> look_alikes = {
      ".notes.tmp-0123456789abcde",    // 15 digits
      ".notes.tmp-0123456789abcdef0",  // 17 digits
      ".notes.tmp-0123456789ABCDEF",   // upper case
      "notes.tmp-0123456789abcdef",    // not hidden
      "..tmp-0123456789abcdef",        // no name
      ".notes.tmp-0123456789abcdeg",
  };
  for (const auto& n : look_alikes) write_bytes(dir.path() / n, "mine");
  write_bytes(dir.path() / "target", "linked");
  // The link and the folder below have well-formed names, so only their type protects them from
  // the sweep.
  const std::string link_name = ".link.tmp-00000000000000aa";
  std::filesystem::create_symlink("target", dir.path() / link_name);
  const std::string folder_name = ".folder.tmp-00000000000000bb";
  std::filesystem::create_directory(dir.path() / folder_name);

  EXPECT_EQ(remove_stale_temp_files(dir.str()), 1u);
  // The listing comes back sorted, so the expected names are sorted as well before the two are
  // compared.
  std::vector<std::string> want = look_alikes;
  want.push_back("target");
  want.push_back(link_name);
  want.push_back(folder_name);
  want.push_back(std::filesystem::path(held_path).filename().string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(entries(dir.path()), want);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / stale_name));
  EXPECT_EQ(read_bytes(dir.path() / "target"), "linked");
  ::close(held);
}

// A sweep that removed a temporary between its creation and its rename would make that save fail,
// so 200 saves run against a sweep in a tight loop.
TEST(StaleTemporaries, AHeldSaveFinishesWhileASweepRuns) {
  TempDir dir;
  const std::string path = dir.str("cfg.json");
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) remove_stale_temp_files(dir.str());
  });
  // EXPECT and not ASSERT, since an early return would destroy a thread that is not joined, which
  // ends the process.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(save_json(path, i).ok()) << i;
  done = true;
  sweeper.join();
  EXPECT_EQ(load_json(path, nullptr), 199);
}

// Both moves can fall within the same moment, so the date alone may not tell the names apart and
// the second must still get a free one.
TEST(SetAside, MovesADamagedFileToADatedName) {
  TempDir dir;
  const std::string path = dir.str("vemto_video_config.json");
  write_bytes(path, "{broken");
  std::string first = set_aside_file(path);
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_bytes(first), "{broken");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(first.rfind(path + ".unreadable-", 0), 0u);
  write_bytes(path, "{again");
  std::string second = set_aside_file(path);
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);  // the earlier one is kept, never replaced
  EXPECT_EQ(read_bytes(first), "{broken");
  EXPECT_EQ(read_bytes(second), "{again");
}

}  // namespace
}  // namespace vemto

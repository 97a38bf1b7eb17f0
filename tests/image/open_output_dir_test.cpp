// Showing a file or the output folder: what is run on each system, with a recording
// starter, and the one log line when nothing could be started.
#include <cstdlib>

#include "image/local_files.h"
#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

using Argv = std::vector<std::string>;

// Drives the `open_output_dir` page call and compares what a recording starter was asked to do
// with the expected programs, file manager requests and default opens. Each fixture test begins
// with an existing output folder holding one file, plus a second folder outside it, so a target
// can be a file, a folder or nothing usable. Most tests read the starter's records after the call;
// one swaps in the real starter and judges by the log instead. The last two tests call the path
// helpers directly, without the fixture.
class OpenOutputDirTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    out = b->out_dir.get();
    fs::create_directories(out);
    file = out + "/clip.mp4";
    write_text(file, "x");
    folder = (root / "elsewhere").string();
    fs::create_directories(folder);
  }
  // A null `arg` becomes a call with no arguments at all, so the tables can write `nullptr` for
  // that case.
  json open(json arg) {
    return call("open_output_dir", arg.is_null() ? json::array() : json::array({arg}));
  }
  std::string out, file, folder;
};

TEST_F(OpenOutputDirTest, TheTargetOnLinux) {
  struct Case {
    const char* what;
    json arg;
    bool offers;  // the file manager shows items itself
    std::vector<std::string> shown;
    std::vector<Argv> runs;
  };
  // Never created, so the path names nothing on disk and the call falls back to the output folder.
  const std::string gone = out + "/deleted.mp4";
  // The last two rows differ only in `offers`: the file manager is asked both times, and when it
  // declines, the file's parent is opened, which here is `out`.
  std::vector<Case> cases = {
      {"no argument", nullptr, false, {}, {{"xdg-open", out}}},
      {"empty text", "", false, {}, {{"xdg-open", out}}},
      {"not a text", 7, false, {}, {{"xdg-open", out}}},
      {"a deleted file", gone, false, {}, {{"xdg-open", out}}},
      {"an existing folder", folder, true, {}, {{"xdg-open", folder}}},
      {"a file, shown selected", file, true, {file}, {}},
      {"a file, no file manager", file, false, {file}, {{"xdg-open", out}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One starter serves all rows and its records add up, so they are emptied before each call.
    starter->runs.clear();
    starter->shown.clear();
    starter->file_manager_offers = c.offers;
    EXPECT_EQ(open(c.arg), json::parse(R"({"ok": true})"));
    EXPECT_EQ(starter->shown, c.shown);
    EXPECT_EQ(starter->runs, c.runs);
  }
  EXPECT_TRUE(logs().empty());
}

TEST_F(OpenOutputDirTest, AMissingOutputFolderIsMadeFirst) {
  fs::remove_all(out);
  EXPECT_EQ(open(nullptr)["ok"], true);
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_EQ(starter->runs, (std::vector<Argv>{{"xdg-open", out}}));
}

TEST_F(OpenOutputDirTest, AnOutputFolderThatCannotBeMadeFailsTheCallAndStartsNothing) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions.
  write_text(root / "a_file", "x");
  b->out_dir.set((root / "a_file" / "out").string());
  EXPECT_ANY_THROW(open(nullptr));
  EXPECT_TRUE(starter->runs.empty());
}

TEST_F(OpenOutputDirTest, OtherSystems) {
  struct Case {
    const char* platform;
    bool is_file;
    std::vector<Argv> runs;
    std::vector<std::string> default_opens;
  };
  // FILE, DIR and WINFILE are placeholders, swapped in the loop for paths known only at run time.
  std::vector<Case> cases = {
      {"darwin", true, {{"open", "-R", "FILE"}}, {}},
      {"darwin", false, {{"open", "DIR"}}, {}},
      {"win32", true, {{"explorer", "/select,", "WINFILE"}}, {}},
      {"win32", false, {}, {"DIR"}},
      {"cygwin", false, {{"xdg-open", "DIR"}}, {}},  // "win" must lead the name
  };
  std::string winfile = file;
  for (char& ch : winfile)
    if (ch == '/') ch = '\\';
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + (c.is_file ? " file" : " folder"));
    auto s = std::make_shared<RecordingStarter>(c.platform);
    b->processes = s;
    for (auto& argv : c.runs)
      for (auto& a : argv)
        a = a == "FILE" ? file : a == "DIR" ? folder : a == "WINFILE" ? winfile : a;
    // A Windows folder goes through the default open and starts no program, hence the empty `runs`
    // in that row.
    for (auto& p : c.default_opens) p = folder;
    EXPECT_EQ(open(c.is_file ? file : folder)["ok"], true);
    EXPECT_EQ(s->runs, c.runs);
    EXPECT_EQ(s->default_opens, c.default_opens);
    EXPECT_TRUE(s->shown.empty());
  }
}

TEST_F(OpenOutputDirTest, AFailedStartIsLoggedOnceAndStillAnswersOk) {
  starter->start_error = "xdg-open: No such file or directory";
  EXPECT_EQ(open(file), json::parse(R"({"ok": true})"));
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "Không mở được thư mục: xdg-open: No such file or directory");
  EXPECT_EQ(lines[0]["level"], "error");
}

// The real starter on a system without xdg-open.
TEST_F(OpenOutputDirTest, WithoutXdgOpenOnThePath) {
  b->processes = nullptr;
  const fs::path empty_bin = root / "bin";
  fs::create_directories(empty_bin);
  const char* old = std::getenv("PATH");
  // Copied before `setenv`, which may invalidate the pointer that `getenv` returned.
  const std::string saved = old ? old : "";
  ::setenv("PATH", empty_bin.c_str(), 1);
  // A folder goes straight to xdg-open, whereas a file would first be offered to the file manager.
  json a = open(folder);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(a, json::parse(R"({"ok": true})"));
  auto lines = logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "Không mở được thư mục: xdg-open: No such file or directory");
}

TEST(RevealSteps, APathThatLooksLikeAnOptionStaysAPath) {
  auto steps = reveal_steps("linux", "-rf", false);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].argv, (Argv{"xdg-open", "./-rf"}));
  steps = reveal_steps("darwin", "--help", true);
  EXPECT_EQ(steps[0].argv, (Argv{"open", "-R", "./--help"}));
  // For a file on Linux, step 0 is not the xdg-open run; step 1 opens the parent, and that too
  // gets the "./" prefix.
  steps = reveal_steps("linux", "-x/clip.mp4", true);
  EXPECT_EQ(steps[1].argv, (Argv{"xdg-open", "./-x"}));
}

// A ".." cancels the part before it: "a/../../b" uses up "a" and keeps the other "..", giving
// "..\b". At a drive root there is nothing to climb to, so "C:\..\a" becomes "C:\a".
TEST(WindowsNormalPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:/Users/an/./Videos/../Movies/clip.mp4", "C:\\Users\\an\\Movies\\clip.mp4"},
      {"C:\\a\\\\b\\", "C:\\a\\b"},
      {"\\\\server\\share\\x\\..\\y.mp4", "\\\\server\\share\\y.mp4"},
      {"/tmp/out/clip.mp4", "\\tmp\\out\\clip.mp4"},
      {"C:\\..\\a", "C:\\a"},
      {"a/../../b", "..\\b"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_normal_path(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vemto::testing

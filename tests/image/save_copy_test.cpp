// "Save a copy": the save dialog's filters and answers, and a copy that never costs the
// user a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

// Log entries as "level: message".
std::vector<std::string> said(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const json& e : entries)
    out.push_back(e["level"].get<std::string>() + ": " + e["msg"].get<std::string>());
  return out;
}

// Gives each test a source clip with known bytes, mode and times, so that a copy can be checked
// against constants.
class SaveCopyTest : public ImageTest {
 protected:
  void SetUp() override {
    ImageTest::SetUp();
    source = (pics() / "clip.mp4").string();
    write_text(source, "video bytes");
    ::chmod(source.c_str(), 0640);
    // Last of the steps, because writing the file sets its modification time to now.
    set_source_times();
  }
  // Every read of the source moves its access time on, so copies set it again first.
  void set_source_times() {
    // Access time first, modification time second, as utimensat takes them. They differ, so a copy
    // that swaps the two is noticed.
    struct timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);
  }
  json save(const std::string& path) { return call("save_file_as", json::array({path})); }
  // Sorted because a directory is listed in no particular order. Hidden names are listed too, so a
  // leftover temporary file would show up in the comparison.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string source;
};

TEST_F(SaveCopyTest, FiltersFollowTheExtension) {
  // The extension starts at the last dot and is lowercased, but a dot with nothing or only dots
  // before it starts none: "..twice" has no extension, while ".cfg.Mov" gives "*.mov". Without
  // one, the video label is used with a bare "*".
  struct Case {
    const char* name;
    const char* first_filter;
    const char* pattern;
  } cases[] = {
      {"Clip.MP4", "Video Files (*.mp4)", "*.mp4"},
      {"Photo.JPEG", "Image Files (*.jpeg)", "*.jpeg"},
      {"pic.webp", "Image Files (*.webp)", "*.webp"},
      {"shot.PNG", "Image Files (*.png)", "*.png"},
      {"a.b.JPG", "Image Files (*.jpg)", "*.jpg"},
      {"movie", "Video Files (*)", "*"},
      {".hidden", "Video Files (*)", "*"},
      {"..twice", "Video Files (*)", "*"},
      {".cfg.Mov", "Video Files (*.mov)", "*.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(pics() / c.name, "x");
    // The whole object is compared, so an added "error" key would fail here.
    EXPECT_EQ(save((pics() / c.name).string()), json::parse(R"({"ok": false})"));
    DialogCall d = win.calls().back();
    EXPECT_EQ(d.kind, "save");
    EXPECT_EQ(d.proposed_name, c.name);  // proposed unchanged, capitals kept
    ASSERT_EQ(d.filters.size(), 2u);
    EXPECT_EQ(d.filters[0].text, c.first_filter);
    EXPECT_EQ(d.filters[0].patterns, std::vector<std::string>{c.pattern});
    EXPECT_EQ(d.filters[1].text, "All files (*.*)");
    EXPECT_EQ(d.filters[1].patterns, std::vector<std::string>{"*"});
  }
}

TEST_F(SaveCopyTest, NoWindowOrNoSuchFileAnswersWithoutADialog) {
  const json missing = json::parse(R"({"ok": false, "error": "File không tồn tại."})");
  EXPECT_EQ(save((pics() / "deleted.mp4").string()), missing);
  EXPECT_EQ(save(pics().string()), missing);  // a folder is no file
  // An argument that is no string, and below no argument at all, get the same answer as a missing
  // file.
  EXPECT_EQ(call("save_file_as", json::array({42})), missing);
  EXPECT_EQ(call("save_file_as"), missing);
  EXPECT_TRUE(win.calls().empty());
  // The source does exist, so only the missing window can cause the next refusal.
  b->window = nullptr;
  EXPECT_EQ(save(source), missing);
  // One line for each of the five refused calls above.
  EXPECT_EQ(said(logs()), std::vector<std::string>(5, "error: File không tồn tại."));
}

TEST_F(SaveCopyTest, CancelledInEveryForm) {
  for (json cancel : {json(nullptr), json(""), json::array(), json::array({""})}) {
    SCOPED_TRACE(cancel.dump());
    win.answer(cancel);
    EXPECT_EQ(save(source), json::parse(R"({"ok": false})"));
  }
  // Cancelling is no error, so nothing is logged.
  EXPECT_TRUE(logs().empty());
}

TEST_F(SaveCopyTest, CopiesContentModeAndTimesAndReplacesAnExistingTarget) {
  const fs::path dest_dir = root / "dest";
  fs::create_directories(dest_dir);
  const std::string as_text = (dest_dir / "a.mp4").string();
  const std::string as_list = (dest_dir / "b.mp4").string();
  // Longer than the 11 bytes copied over it, so a target overwritten without being cut would keep
  // a tail of old text.
  write_text(as_list, "an older, longer file that is replaced");
  win.answer(as_text);
  // Of a list only the first path counts. Answers are queued in the order in which the loop below
  // uses them.
  win.answer(json::array({as_list, "ignored"}));
  for (const std::string& target : {as_text, as_list}) {
    SCOPED_TRACE(target);
    set_source_times();
    json a = save(source);
    EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "saved_path"}));
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["saved_path"], target);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);  // before reading it moves the access time
    EXPECT_EQ(read_text(target), "video bytes");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    // Checked to the nanosecond: a copy that kept only microseconds would end in 654000.
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    auto lines = logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["msg"], "Đã lưu bản sao: " + target);
    EXPECT_EQ(lines.back()["level"], "success");
  }
  EXPECT_EQ(names_in(dest_dir), (std::vector<std::string>{"a.mp4", "b.mp4"}));
}

TEST_F(SaveCopyTest, ALinkAsTargetIsWrittenThrough) {
  const std::string real = (root / "real.mp4").string();
  const std::string link = (root / "link.mp4").string();
  write_text(real, "old");
  fs::create_symlink(real, link);
  win.answer(link);
  EXPECT_EQ(save(source)["ok"], true);
  // Both checks are needed: a copy renamed over the link's own path would replace the link with a
  // plain file and leave real.mp4 holding "old".
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(real), "video bytes");
}

// The source chosen as its own target, by its own name, a symbolic link or a hard link,
// is refused and left whole.
TEST_F(SaveCopyTest, TheSourceItselfIsRefusedAndLeftWhole) {
  const std::string sym = (root / "sym.mp4").string();
  const std::string hard = (root / "hard.mp4").string();
  fs::create_symlink(source, sym);
  // A hard link shares the source's inode under another path that resolves to itself, so comparing
  // resolved paths would not find it out.
  fs::create_hard_link(source, hard);
  for (const std::string& target : {source, sym, hard}) {
    SCOPED_TRACE(target);
    win.answer(target);
    json a = save(source);
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], "Không thể lưu bản sao đè lên chính file gốc.");
    // Opening the target for writing with truncation would already have emptied the source.
    EXPECT_EQ(read_text(source), "video bytes");
  }
  EXPECT_TRUE(fs::is_symlink(sym));
  EXPECT_EQ(said(logs()),
            std::vector<std::string>(3, "error: Không thể lưu bản sao đè lên chính file gốc."));
}

TEST_F(SaveCopyTest, AFailedCopyAnswersItsFailure) {
  write_text(root / "a_file", "x");
  // The parent is a plain file, so the path cannot be opened and the system reports ENOTDIR, whose
  // text starts the message below.
  const std::string nowhere = (root / "a_file" / "copy.mp4").string();
  win.answer(nowhere);
  json a = save(source);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"], "Not a directory: " + nowhere);
  EXPECT_EQ(said(logs()), std::vector<std::string>{"error: Not a directory: " + nowhere});
}

// A copy that breaks off half-way (here: the file-size limit, as a full disk would)
// leaves the existing target as it was and no partial file beside it.
TEST_F(SaveCopyTest, ACopyThatBreaksOffLeavesTheOldTargetWhole) {
  const std::string big = (pics() / "big.mp4").string();
  // 4 MiB against the 1 MiB limit set below, so the copy starts well and fails part of the way
  // through.
  write_text(big, std::string(4 << 20, 'v'));
  const fs::path dest_dir = root / "dest";
  const std::string target = (dest_dir / "keep.mp4").string();
  write_text(target, "the user's own file");
  win.answer(target);

  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // By default this signal ends the process. Ignored, it lets the write fail with EFBIG, which the
  // copy can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 1 << 20;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit holds for the whole process, so it is restored right after this call and before any
  // check. The handler comes back last, once writes are no longer limited.
  json a = save(big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(a["error"], "File too large: " + target);
  EXPECT_EQ(read_text(target), "the user's own file");
  // The exact list shows that no partial file stayed behind under any name.
  EXPECT_EQ(names_in(dest_dir), std::vector<std::string>{"keep.mp4"});
}

}  // namespace
}  // namespace vemto::testing

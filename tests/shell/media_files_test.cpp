// Which file a media request is answered with, judged on the file that was opened.
#include "core/media_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

class MediaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::canonical(temp.path());
    out = root / "out";
    outside = root / "outside";
    fs::create_directories(out / "sub");
    fs::create_directories(outside);
    write_file(out / "clip.mp4", "clip");
    write_file(out / "sub" / "deep.mp4", "deep");
    write_file(outside / "secret.mp4", "secret");
    write_file(outside / "named.mp4", "named");
    write_file(outside / "named.mov", "named mov");
    fs::create_symlink(out / "clip.mp4", out / "inner_link.mp4");
    fs::create_symlink(outside / "secret.mp4", out / "escape.mp4");
    fs::create_directory_symlink(outside, out / "sub_link");
    fs::create_directory_symlink(out, root / "out_link");
    fs::create_directory_symlink(out / "sub", root / "deep_link");
    fs::create_directories(out / "dir.mp4");
    ASSERT_EQ(::mkfifo((out / "fifo.mp4").c_str(), 0600), 0);
    history = [this](const std::string& real) {
      return names_real_path({(outside / "named.mp4").string(), (outside / "named.mov").string()},
                             real);
    };
  }
  testing::TempDir temp{"media_files_test"};
  fs::path root, out, outside;
  MediaHistoryTest history;
};

TEST_F(MediaFiles, OpensOnlyServableFiles) {
  struct Case {
    std::string out_dir;
    std::string file_text;
    bool video;
    const char* body;  // nullptr: nothing servable
  };
  const std::string o = out.string(), r = root.string(), x = outside.string();
  const std::vector<Case> cases = {
      {o, o + "/clip.mp4", true, "clip"},
      {o, o + "/sub/deep.mp4", true, "deep"},
      {o, o + "/inner_link.mp4", true, "clip"},
      // A link in the folder leading out is not the path's own file; the folder's file of
      // that name is, and that is the link, as any file the user put there.
      {o, o + "/escape.mp4", true, "secret"},
      {o, o + "/sub_link/secret.mp4", true, nullptr},
      {o, o + "/sub_link/named.mp4", true, "named"},
      {o, x + "/secret.mp4", true, nullptr},
      {o, x + "/named.mp4", true, "named"},
      {o, x + "/named.mov", true, nullptr},
      {o, x + "/named.mov", false, "named mov"},
      {o, "clip.mp4", true, "clip"},
      {o, "../outside/secret.mp4", true, nullptr},
      {o, o + "/../outside/secret.mp4", true, nullptr},
      {o, o + "/./clip.mp4", true, "clip"},
      {o, o + "//clip.mp4", true, "clip"},
      {o, o + "/sub/../clip.mp4", true, "clip"},
      {o, o + "/sub/", true, nullptr},
      // Neither may hold the worker: a FIFO is opened without waiting for a writer.
      {o, o + "/fifo.mp4", true, nullptr},
      {o, o + "/dir.mp4", true, nullptr},
      {o, o + "2/clip.mp4", true, "clip"},  // not inside; the folder's file of that name
      // The folder named through a link, or with a trailing slash.
      {r + "/out_link", o + "/clip.mp4", true, "clip"},
      {r + "/out_link", r + "/out_link/sub/deep.mp4", true, "deep"},
      {r + "/out_link", r + "/out_link/sub_link/secret.mp4", true, nullptr},
      {r + "/out_link", "clip.mp4", true, "clip"},
      {o + "/", o + "/sub/deep.mp4", true, "deep"},
      {o + "/", "clip.mp4", true, "clip"},
      // Dot components in the folder's text: resolved for the inside test, lexical for
      // the file of the same name.
      {r + "/deep_link/..", o + "/clip.mp4", true, "clip"},
      {r + "/deep_link/..", "clip.mp4", true, nullptr},
      {"", x + "/named.mp4", true, "named"},
      {"", "clip.mp4", true, nullptr},
      {r + "/gone", r + "/gone/clip.mp4", true, nullptr},
      {o, o + "/clip.mp4" + std::string(1, '\0') + ".mp4", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out_dir + " | " + c.file_text + (c.video ? " (video)" : " (image)"));
    const OpenedMedia m = open_media_file(c.file_text, c.out_dir, c.video, history);
    if (!c.body) {
      EXPECT_EQ(m.outcome, OpenedMedia::NotFound);
      EXPECT_EQ(m.fd, -1);
      continue;
    }
    ASSERT_EQ(m.outcome, OpenedMedia::Opened);
    EXPECT_EQ(read_all(m.fd), c.body);
    EXPECT_EQ(m.st.st_size, static_cast<off_t>(std::string(c.body).size()));
    ::close(m.fd);
  }
}

TEST_F(MediaFiles, AServableFileThatCannotBeReadIsNoMissingOne) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(out / "locked.mp4", "locked");
  fs::permissions(out / "locked.mp4", fs::perms::none);
  write_file(outside / "locked.mp4", "locked outside");
  fs::permissions(outside / "locked.mp4", fs::perms::none);
  for (const std::string& text : {(out / "locked.mp4").string(), std::string("locked.mp4"),
                                  (outside / "locked.mp4").string()}) {
    SCOPED_TRACE(text);
    // The one outside is not servable: the folder's file of that name answers.
    EXPECT_EQ(open_media_file(text, out.string(), true, history).outcome, OpenedMedia::Unreadable);
  }
}

TEST_F(MediaFiles, HistoryNamesAFileByItsRealPath) {
  fs::create_hard_link(outside / "named.mp4", outside / "hard.mp4");
  fs::create_symlink(outside / "named.mp4", outside / "soft.mp4");
  const std::string named = (outside / "named.mp4").string();
  struct Case {
    std::vector<std::string> entries;
    std::string real;
    bool want;
  };
  const std::vector<Case> cases = {
      {{named}, named, true},
      {{(outside / "soft.mp4").string()}, named, true},
      {{(root / "out_link" / ".." / "outside" / "named.mp4").string()}, named, true},
      // The same file under another name is another path.
      {{(outside / "hard.mp4").string()}, named, false},
      {{(outside / "gone.mp4").string(), (outside / "secret.mp4").string(), "", "named.mp4"},
       named,
       false},
      {{(outside / "gone.mp4").string(), named}, named, true},
      {{named}, "", false},
      {{(outside / "soft.mp4").string()}, (outside / "soft.mp4").string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real + " among " + std::to_string(c.entries.size()));
    EXPECT_EQ(names_real_path(c.entries, c.real), c.want);
  }
}

}  // namespace
}  // namespace vemto

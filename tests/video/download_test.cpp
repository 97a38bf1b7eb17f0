// Downloads of finished videos into the output folder.
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file_io.h"
#include "tests/fake_service/tiny_mp4.h"
#include "tests/video/video_fixture.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using fake::FakeReply;

// Runs b->_download_video against a fake HTTP service and checks what it leaves behind: the bytes
// in the output folder, the job's history entry, the log lines and the scripts sent to the window.
// The fixture first puts unfinished entries in the history; a test then sets the reply for a job's
// content address, makes the call and reads the results straight after it returns. A good download
// changes the entry and the file together. In the broken-reply and failed-write tests, the entry
// and an earlier file must stay as they were, with no partial file beside them.
class DownloadTest : public VideoBackendTest {
 protected:
  void SetUp() override {
    VideoBackendTest::SetUp();
    // Status "succeeded" and progress 90 differ from the "completed" and 100 that a finished
    // download writes, and there is no file_path yet, so a test can tell a changed entry from an
    // untouched one.
    b->hist.change([](json& list) {
      for (const char* id : {"vd", "vd_ố", "v404", "vcut"})
        list.push_back(json{{"id", id},
                            {"type", "video"},
                            {"model", "m"},
                            {"seconds", ""},
                            {"aspect_ratio", "16:9"},
                            {"status", "succeeded"},
                            {"progress", 90},
                            {"time", "t"},
                            {"prompt", "p"}});
    });
  }
  // A file that is missing or cannot be opened reads as an empty string, so this alone does not
  // tell a missing file from an empty one; files() does.
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Every file of the output folder, hidden ones included.
  std::vector<std::string> files() {
    // With the error code a missing folder gives an empty list instead of an exception. The names
    // are sorted because directory order is unspecified.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out_dir(), ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string reload_line(const std::string& vid, const std::string& why) {
    return "error: Lỗi tải file MP4 (" + vid + "): " + why +
           ". Bấm 'Tải lại' ở danh sách bên dưới.";
  }
};

TEST_F(DownloadTest, SavesTheFileMarksTheEntryAndTellsThePage) {
  RecordingWindow win;
  b->window = &win;
  fake::add_video_job(svc, "vd_ố", fake::default_video_plan(), "m", true);
  b->_download_video("vd_ố", "m");

  const std::string file = out_dir() + "/vd__.mp4";
  EXPECT_EQ(read(file), fake::tiny_mp4());
  json e = entry("vd_ố");
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["progress"], 100);
  EXPECT_EQ(e["file_path"], file);
  // The entry keeps its keys in insertion order, so a newly added file_path must come last.
  EXPECT_EQ(std::prev(e.end()).key(), "file_path");
  EXPECT_EQ(lines(), std::vector<std::string>{"success: ✅ Đã lưu video thành công: " + file});
  EXPECT_EQ(win.scripts(),
            std::vector<std::string>{
                "window.onVideoCompleted && window.onVideoCompleted(\"vd_\\u1ed1\")"});
  auto reqs = svc.requests("GET", "/v1/videos/vd_%E1%BB%91/content");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].param("model"), "m");
  EXPECT_EQ(files(), std::vector<std::string>{"vd__.mp4"});
  // win is a local of this test while b belongs to the fixture, so the pointer is cleared before
  // win goes away.
  b->window = nullptr;
}

TEST_F(DownloadTest, FlushesTheOutputFolderOnceTheFileHasItsName) {
  fake::add_video_job(svc, "vd", fake::default_video_plan(), "m", true);
  const std::string file = out_dir() + "/vd.mp4";
  std::vector<std::string> flushed;  // folders flushed while the video had its name
  set_folder_sync_observer([&](const std::string& folder) {
    // A flush made before the file has its final name is not recorded, so a flush that comes too
    // early cannot satisfy the check below.
    if (fs::exists(file)) flushed.push_back(folder);
  });
  b->_download_video("vd", "m");
  // The observer captures locals by reference and must be removed before they go out of scope.
  set_folder_sync_observer(nullptr);
  EXPECT_EQ(read(file), fake::tiny_mp4());
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), out_dir()), flushed.end());
}

// A null model leaves the query parameter out altogether instead of sending it empty.
TEST_F(DownloadTest, WithoutAWindowSavesAndSendsNothing) {
  fake::add_video_job(svc, "vd", fake::default_video_plan(), "m", true);
  b->_download_video("vd", nullptr);
  EXPECT_EQ(read(out_dir() + "/vd.mp4"), fake::tiny_mp4());
  EXPECT_FALSE(svc.requests("GET", "/v1/videos/vd/content")[0].param("model"));
}

// The second body is shorter than the first (6 bytes against 10), so writing over the old bytes
// without truncating would leave "secondbody" and fail the check.
TEST_F(DownloadTest, SecondDownloadReplacesTheFile) {
  svc.script("GET", "/v1/videos/vd/content",
             {FakeReply::text(200, "first body", "video/mp4"),
              FakeReply::text(200, "second", "video/mp4")});
  b->_download_video("vd", "m");
  b->_download_video("vd", "m");
  EXPECT_EQ(read(out_dir() + "/vd.mp4"), "second");
  EXPECT_EQ(entry("vd")["file_path"], out_dir() + "/vd.mp4");
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(files(), std::vector<std::string>{"vd.mp4"});
}

// name also becomes the suffix of the generated test's name, so it must be unique in the list and
// hold only letters, digits and underscores.
struct BrokenCase {
  const char* name;
  FakeReply reply;
  std::string why;  // the failure's text; "*" any
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name; without
// it a failure would show the struct as raw bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) {
  *os << c.name;
}

FakeReply cut(FakeReply r, std::uint64_t after) {
  r.cut_after = after;
  return r;
}
// Only the size is given; the byte expected at position i comes from fake::generated_byte(i),
// which LargeBodyArrivesWhole compares against.
FakeReply generated(std::uint64_t size) {
  FakeReply r;
  r.generated_size = size;
  r.headers = {{"Content-Type", "video/mp4"}};
  return r;
}
FakeReply slow_after_first(FakeReply r, int ms) {
  r.chunk_size = 1000;
  r.chunk_delay = Millis(ms);
  return r;
}

class BrokenDownload : public DownloadTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenDownload, LogsTheReloadHintAndLeavesNoFile) {
  const BrokenCase& c = GetParam();
  // Far shorter than the 2000 ms pause of the silence_mid_body case, so that case ends by the read
  // timeout and not by the body arriving.
  b->durations().video_content_read_timeout = Millis(300);
  // An earlier complete file of the job is kept.
  fs::create_directories(out_dir());
  std::ofstream(out_dir() + "/vcut.mp4") << "earlier";
  svc.script("GET", "/v1/videos/vcut/content", {c.reply});
  RecordingWindow win;
  b->window = &win;
  b->_download_video("vcut", "m");
  b->window = nullptr;

  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  // For "*" the reason's wording is left open; only the fixed start of the line, and below it the
  // fixed ending, are checked.
  if (c.why == "*")
    EXPECT_EQ(got[0].rfind("error: Lỗi tải file MP4 (vcut): ", 0), 0u) << got[0];
  else
    EXPECT_EQ(got[0], reload_line("vcut", c.why));
  EXPECT_NE(got[0].find(". Bấm 'Tải lại' ở danh sách bên dưới."), std::string::npos);
  // An exact listing also catches a leftover temporary file, which a check of vcut.mp4 alone would
  // miss.
  EXPECT_EQ(files(), std::vector<std::string>{"vcut.mp4"});
  EXPECT_EQ(read(out_dir() + "/vcut.mp4"), "earlier");
  EXPECT_EQ(entry("vcut")["status"], "succeeded");
  EXPECT_FALSE(entry("vcut").contains("file_path"));
  EXPECT_TRUE(win.scripts().empty());
}

// The cut cases stop a 3 MiB body after 1 MiB and a 5000-byte body after 4999 bytes, so even a
// single missing byte must count as a failure. The slow case sends 1000-byte pieces with 2000 ms
// between them.
INSTANTIATE_TEST_SUITE_P(
    Answers, BrokenDownload,
    ::testing::Values(
        BrokenCase{"not_found", FakeReply::error(404, "Video is not ready yet", "video_not_ready"),
                   "HTTP 404: Video is not ready yet | code=video_not_ready"},
        BrokenCase{"server_error", FakeReply::text(502, "Bad gateway"), "HTTP 502: Bad gateway"},
        BrokenCase{"empty_body", FakeReply::text(200, "", "video/mp4"), "tệp tải về rỗng (0 byte)"},
        BrokenCase{"connection_breaks_mid_body", cut(generated(3 << 20), 1 << 20), "*"},
        BrokenCase{"body_short_of_its_length_then_closed", cut(generated(5000), 4999), "*"},
        BrokenCase{"silence_mid_body", slow_after_first(generated(10000), 2000), "*"}),
    [](const auto& info) { return std::string(info.param.name); });

// Caps the size of any file this process writes, so that a write fails part way as on a
// full disk (EFBIG instead of the signal).
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    // The signal is ignored before the limit is lowered, since the default action of SIGXFSZ ends
    // the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cap = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor can raise the soft
    // one again without privileges.
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  // Undone in reverse order: the limit goes back first, so no write can meet the cap once the old
  // signal handling is in place.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(DownloadTest, WriteThatFailsPartWayLeavesNoFile) {
  fs::create_directories(out_dir());
  std::ofstream(out_dir() + "/vcut.mp4") << "earlier";
  // The cap falls inside a piece of the body, so the write that meets it is cut short
  // before the next one fails.
  svc.script("GET", "/v1/videos/vcut/content", {generated(1 << 20)});
  {
    // The cap holds for the whole process, so it lives just for this call. At 100,000 bytes it
    // stops the 1,048,576-byte body early on.
    FileSizeCap cap(100000);
    b->_download_video("vcut", "m");
  }
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  // The message names the hidden temporary file, ".vcut.mp4." plus a suffix, which shows that the
  // body is not written straight to vcut.mp4.
  EXPECT_EQ(got[0].rfind("error: Lỗi tải file MP4 (vcut): " + out_dir() + "/.vcut.mp4.", 0), 0u)
      << got[0];
  EXPECT_NE(got[0].find(std::string(": ") + std::strerror(EFBIG) +
                        ". Bấm 'Tải lại' ở danh sách bên dưới."),
            std::string::npos)
      << got[0];
  EXPECT_EQ(files(), std::vector<std::string>{"vcut.mp4"});
  EXPECT_EQ(read(out_dir() + "/vcut.mp4"), "earlier");
  EXPECT_EQ(entry("vcut")["status"], "succeeded");
}

TEST_F(DownloadTest, LargeBodyArrivesWhole) {
  svc.script("GET", "/v1/videos/vd/content", {generated(20u << 20)});
  b->_download_video("vd", "m");
  const std::string got = read(out_dir() + "/vd.mp4");
  // The loop below runs only to got.size(), so a truncated body would pass it; this check is what
  // catches a missing tail.
  ASSERT_EQ(got.size(), 20u << 20);
  // Checks 5124 of the 20,971,520 bytes. A step of 4093 moves each sample 3 bytes back within its
  // 4096-byte block, so the samples do not all fall on the same block offset.
  for (std::uint64_t i = 0; i < got.size(); i += 4093)
    ASSERT_EQ(got[i], fake::generated_byte(i)) << i;
}

TEST_F(DownloadTest, OutputFolderThatCannotBeMadeIsLogged) {
  // A regular file at this path makes it impossible to create a folder beneath it.
  std::ofstream(path("blocker")) << "a file where the folder should be";
  b->out_dir.set(path("blocker") + "/videos");
  b->_download_video("vd", "m");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("error: Lỗi tải file MP4 (vd): ", 0), 0u) << got[0];
  // The folder is tried before the service is asked, so this failure costs no request.
  EXPECT_EQ(svc.count("GET", "/v1/videos/vd/content"), 0u);
  EXPECT_FALSE(entry("vd").contains("file_path"));
}

}  // namespace
}  // namespace vemto

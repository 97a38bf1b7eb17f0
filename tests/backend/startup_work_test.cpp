// The start-up work: which threads start, which unfinished jobs are followed again, and
// the clean-up of part files that a run ending during a download left behind.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_probe.h"
#include "core/catalogues.h"
#include "core/file_io.h"
#include "core/part_files.h"
#include "tests/backend/backend_fixture.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/video_routes.h"

namespace vemto::testing {
namespace {

using fake::FakeReply;

// Runs StudioBackend objects against a fake service and follows their background threads through a
// probe. StartCounter counts threads as they start and end, and eventually() polls such
// conditions, so tests wait for work to finish instead of sleeping for a guessed time. Most tests
// lay out history or leftover files first and then call start(), because the start-up work acts on
// what it finds. TearDown stops job tracking and waits until the ended count equals the started
// count before the backend is destroyed.
class StartCounter final : public BackendProbe {
 public:
  void thread_started() override { ++started; }
  void thread_ended() override { ++ended; }
  // Atomic because the test thread reads the counts while background threads are still running.
  std::atomic<int> started{0}, ended{0};
};

// Tests the condition before the deadline, so it is evaluated at least once even if the time is
// already up. A false return means that it did not hold within `ms` milliseconds.
bool eventually(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// An absent status and a null model leave their keys out altogether, while an empty model string
// is stored as it is. The resume cases need both forms of "no model".
json entry(const json& id, const std::optional<std::string>& status, const json& model = "m") {
  json e = json::object();
  e["id"] = id;
  e["type"] = "video";
  if (!model.is_null()) e["model"] = model;
  if (status) e["status"] = *status;
  return e;
}

class StartupWorkTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    site = svc.url();
    // Leaves time between construction and the resume pass. The resume test uses it to put extra
    // entries into the history after start(), so a much shorter delay would let the pass run
    // first.
    fast.startup_resume_delay = Millis(300);
    fast.track_interval = Millis(60000);  // one poll per tracker within a test
  }
  void TearDown() override {
    if (b) {
      // Tracking is stopped again on each try, so a tracker that begins between two checks is
      // stopped too.
      EXPECT_TRUE(eventually([&] {
        b->stop_job_tracking();
        return probe->ended.load() == probe->started.load();
      })) << "background threads still running";
    }
    // The backend was built from the base fixture's options, so it goes before the base fixture is
    // torn down.
    b.reset();
    BackendTest::TearDown();
  }

  void start(const std::string& key) {
    BackendOptions o = options();
    o.env_api_key = key;
    o.start_threads = true;
    o.probe = probe;
    b = std::make_unique<StudioBackend>(o);
    // Read right after construction, while the resume delay still holds back the trackers, whose
    // threads would raise the count.
    at_start = probe->started.load();
  }

  // Job ids polled by trackers, with the model each first poll named.
  std::map<std::string, std::string> polled() {
    std::map<std::string, std::string> out;
    for (const auto& r : svc.requests()) {
      // rfind with position 0 matches only at the start, which makes it a prefix test.
      if (r.method != "GET" || r.path.rfind("/v1/videos/", 0) != 0) continue;
      // "/v1/videos/" is 11 characters long, so "/v1/videos/v2" gives "v2".
      const std::string id = r.decoded_path.substr(11);
      // Only the first request for an id sets its model; a request without that parameter is
      // recorded as an empty string.
      if (!out.count(id)) out[id] = r.param("model").value_or("");
    }
    return out;
  }

  fake::FakeService svc;
  std::shared_ptr<StartCounter> probe = std::make_shared<StartCounter>();
  std::unique_ptr<StudioBackend> b;
  int at_start = 0;

 private:
};

struct ResumeCase {
  const char* name;
  std::string key;
  json history;  // written to the history file before start
  json added;    // entries put at the front of `hist` after start (shapes no file keeps)
  int threads;   // started by construction
  bool wallet;   // a quiet wallet read
  std::map<std::string, std::string> resumed;  // id -> model of its poll
};

// GoogleTest finds this by overload when it prints a parameter, so a failure shows the case name
// instead of the struct's raw bytes.
void PrintTo(const ResumeCase& c, std::ostream* os) {
  *os << c.name;
}

class StartupResume : public StartupWorkTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(StartupResume, FollowsTheNewestUnfinishedJobs) {
  const ResumeCase& c = GetParam();
  // The jobs stay in progress, so a tracker does not finish after its first poll and is_tracking()
  // still holds when it is checked.
  for (const auto& e : c.history)
    fake::add_video_job(svc, e["id"].get<std::string>(),
                        json::array({{{"status", "in_progress"}, {"progress", 10}}}));
  // Written before start(), so that the backend finds it when it loads its history. With an empty
  // history there is no file at all.
  if (!c.history.empty()) write_text(hist_path(), write_json(c.history, JsonStyle::File));
  start(c.key);
  if (!c.added.empty()) {
    b->hist.change([&](json& list) {
      // Puts the added entries ahead of the loaded ones, where they take up places in the resume
      // pass.
      json front = c.added;
      for (auto& e : list) front.push_back(std::move(e));
      list = std::move(front);
    });
  }
  EXPECT_EQ(at_start, c.threads);

  // Every start-up thread has ended: the resume has made its one pass.
  ASSERT_TRUE(eventually([&] { return probe->ended.load() >= c.threads; }));
  // A tracker's first poll can come after the start-up threads have ended, so the requests need a
  // wait of their own.
  ASSERT_TRUE(eventually([&] { return polled().size() >= c.resumed.size(); }));
  EXPECT_EQ(polled(), c.resumed);
  for (const auto& [id, model] : c.resumed) {
    SCOPED_TRACE(id);
    // Exactly one poll for each job: the next is 60 seconds away, and a second tracker for the
    // same id would show up here as a second request.
    EXPECT_EQ(svc.count("GET", "/v1/videos/" + id), 1u);
    EXPECT_TRUE(b->is_tracking(id));
  }
  EXPECT_EQ(svc.count("GET", "/api/wallet"), c.wallet ? 1u : 0u);
  EXPECT_EQ(svc.count("GET", "/v1/models/media"), 1u);
  EXPECT_EQ(svc.count("GET", "/downloads/vemto-studio/version.json"), 1u);
}

// The completed v1 uses one of the five places the resume pass looks at, so v2 to v5 are followed
// while v6 and v7 are out of reach.
json seven_after_a_completed() {
  json h = json::array({entry("v1", "completed")});
  for (int i = 2; i <= 7; ++i) h.push_back(entry("v" + std::to_string(i), "processing"));
  return h;
}

// A blank key counts as no key: three threads, no wallet read, nothing resumed. Final words are
// matched exactly, so "Completed" with a capital is still followed while "succeeded" and
// "canceled" are not. A repeated id is followed once, with the model of its first entry. In the
// last case three unusable entries come first, leaving two of the five places for n1 and n2.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupResume,
    ::testing::Values(
        ResumeCase{
            "NoKey", "", json::array({entry("a", "processing")}), json::array(), 3, false, {}},
        ResumeCase{"BlankKey",
                   "  \t ",
                   json::array({entry("a", "processing")}),
                   json::array(),
                   3,
                   false,
                   {}},
        ResumeCase{"SevenEntries",
                   "sk-test",
                   seven_after_a_completed(),
                   json::array(),
                   4,
                   true,
                   {{"v2", "m"}, {"v3", "m"}, {"v4", "m"}, {"v5", "m"}}},
        ResumeCase{
            "OtherWordsAndNoStatus",
            "sk-test",
            json::array({entry("s1", std::nullopt), entry("s2", "queued"), entry("s3", "Completed"),
                         entry("s4", "succeeded"), entry("s5", "canceled")}),
            json::array(),
            4,
            true,
            {{"s1", "m"}, {"s2", "m"}, {"s3", "m"}}},
        ResumeCase{
            "FinalWordsAndNoModel",
            "sk-test",
            json::array({entry("f1", "failed"), entry("f2", "error"), entry("f3", "cancelled"),
                         entry("f4", "in_progress", nullptr), entry("f5", "queued", "")}),
            json::array(),
            4,
            true,
            {{"f4", DEFAULT_VIDEO_MODEL()}, {"f5", DEFAULT_VIDEO_MODEL()}}},
        ResumeCase{"SameIdTwice",
                   "sk-test",
                   json::array({entry("d", "processing"), entry("d", "queued", "other")}),
                   json::array(),
                   4,
                   true,
                   {{"d", "m"}}},
        // Not maps, and ids that name no job: skipped without stopping the pass, and
        // counted among the five.
        ResumeCase{"EntriesThatAreNotMaps",
                   "sk-test",
                   json::array({entry("n1", "processing"), entry("n2", "processing"),
                                entry("n3", "processing")}),
                   json::array({"junk", 5, entry("", "queued")}),
                   4,
                   true,
                   {{"n1", "m"}, {"n2", "m"}}}));

// ---- part files ---------------------------------------------------------------------

TEST_F(StartupWorkTest, RemovesOnlyPartFilesNobodyHolds) {
  fs::create_directories(default_out);
  const std::vector<std::string> stale = {".a.mp4.4242-0.part", ".vd__.mp4.1-17.part"};
  // Each name misses the pattern in one way: no numbers, no part suffix, a letter among the
  // digits, something after ".part", or no file name before the numbers.
  const std::vector<std::string> others = {".notes.part", "a.mp4", ".a.mp4.12-x.part",
                                           ".a.mp4.12-3.part.mp4", ".12-3.part"};
  for (const auto& n : stale) write_text(default_out / n, "partial");
  for (const auto& n : others) write_text(default_out / n, "keep");
  // A directory with a fitting name must survive, since the sweep is for files.
  fs::create_directory(default_out / ".dir.mp4.7-7.part");
  PartFile live((default_out / "live.mp4").string());
  // Without this check the live file could survive merely because its name does not fit, and the
  // test would prove nothing about the hold.
  ASSERT_TRUE(is_part_file_name(fs::path(live.path()).filename().string()));

  start("");
  // Without a key three threads start, and once they have ended the sweep is over and the folder
  // can be checked.
  ASSERT_TRUE(eventually([&] { return probe->ended.load() >= 3; }));
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(default_out / n)) << n;
  for (const auto& n : others) EXPECT_TRUE(fs::exists(default_out / n)) << n;
  EXPECT_TRUE(fs::is_directory(default_out / ".dir.mp4.7-7.part"));
  EXPECT_TRUE(fs::exists(live.path()));
}

TEST_F(StartupWorkTest, RemovesOnlyTheStudiosOwnTemporariesNobodyHolds) {
  fs::create_directories(default_out);
  // Left by writes a kill cut off, in both folders the studio writes into.
  const std::vector<fs::path> stale = {data / ".vemto_video_jobs.json.tmp-00c0ffee00c0ffee",
                                       default_out / ".vemto_img.tmp-0123456789abcdef"};
  // Near misses again: a suffix that is not hexadecimal, capital hex digits, and a name without
  // the leading dot.
  const std::vector<fs::path> others = {data / ".vemto_video_jobs.json.tmp-mine",
                                        default_out / ".photo.tmp-0123456789ABCDEF",
                                        default_out / "vemto_img.tmp-0123456789abcdef"};
  for (const auto& p : stale) write_text(p, "cut off");
  for (const auto& p : others) write_text(p, "keep");
  write_text(default_out / "pic.png", "user's");
  // The link's name fits the pattern, but both the link and the user's picture it leads to must
  // stay.
  fs::create_symlink("pic.png", default_out / ".link.tmp-00000000000000aa");
  fs::create_directory(data / ".folder.tmp-00000000000000bb");
  std::string live;
  // The descriptor stays open until after the last check, because the point is that a temporary
  // still in use is left alone.
  const int live_fd = create_temp_beside((data / "vemto_video_config.json").string(), live);
  ASSERT_GE(live_fd, 0);

  start("");
  ASSERT_TRUE(eventually([&] { return probe->ended.load() >= 3; }));
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(default_out / ".link.tmp-00000000000000aa"));
  EXPECT_EQ(read_text(default_out / "pic.png"), "user's");
  EXPECT_TRUE(fs::is_directory(data / ".folder.tmp-00000000000000bb"));
  EXPECT_TRUE(fs::exists(live));
  ::close(live_fd);
}

TEST_F(StartupWorkTest, ADownloadKeepsItsPartFileLockedUntilItIsNamed) {
  fast.video_content_read_timeout = Millis(5000);
  start("sk-test");
  // Waits out the four start-up threads, so that the sweep called below is the only one running
  // beside the download.
  ASSERT_TRUE(eventually([&] { return probe->ended.load() >= 4; }));
  FakeReply slow;
  slow.headers = {{"Content-Type", "video/mp4"}};
  // Twelve chunks 25 ms apart stretch the download to roughly 300 ms, long enough to catch its
  // part file while it grows.
  slow.generated_size = 12 * 16384;
  slow.chunk_size = 16384;
  slow.chunk_delay = Millis(25);
  svc.answer("GET", "/v1/videos/vslow/content", slow);

  std::thread download([&] { b->_download_video("vslow", "m"); });
  auto part_files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(default_out))
      if (is_part_file_name(e.path().filename().string())) out.push_back(e.path());
    return out;
  };
  // Written to: the download holds its lock from before the first byte. (A file just
  // created is not locked yet; the sweep may take it, and the download then makes another.)
  const bool seen = eventually([&] {
    for (const auto& p : part_files()) {
      // The file may be renamed between listing and measuring. file_size then reports failure as a
      // huge number, which is above 0, so the error code has to be tested too.
      std::error_code ec;
      if (fs::file_size(p, ec) > 0 && !ec) return true;
    }
    return false;
  });
  std::size_t removed = remove_stale_part_files(default_out.string());
  // Joined before the first ASSERT: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the whole program.
  download.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(removed, 0u);
  EXPECT_EQ(fs::file_size(default_out / "vslow.mp4"), 12u * 16384);
  EXPECT_TRUE(part_files().empty());
}

// What escapes a background job ends only that thread, and is written to stderr, so a
// fault of ours is not silently lost.
TEST_F(StartupWorkTest, AFailureEscapingABackgroundThreadIsWrittenDown) {
  struct Case {
    std::function<void()> job;
    std::string line;
  };
  // The thrown int carries no message, so its line ends right after "failed". The newline in the
  // expected text makes sure that nothing follows.
  const std::vector<Case> cases = {
      {[] { throw std::runtime_error("the disk went away"); },
       "vemto-studio: background thread failed: the disk went away\n"},
      {[] { throw 42; }, "vemto-studio: background thread failed\n"},
  };
  BackendOptions o = options();
  o.probe = probe;
  b = std::make_unique<StudioBackend>(o);
  for (const Case& c : cases) {
    // Taken before the thread starts, since it may end before the wait below begins.
    const int before = probe->ended.load();
    ::testing::internal::CaptureStderr();
    b->start_background_thread(c.job);
    // The result is kept and asserted later, so that the stderr capture is closed even when the
    // wait fails.
    const bool ended = eventually([&] { return probe->ended.load() > before; });
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vemto::testing

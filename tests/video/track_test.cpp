// Trackers: the status polls of one job until it ends, and the registry.
#include <atomic>
#include <thread>

#include "core/data_files.h"
#include "tests/fake_service/tiny_mp4.h"
#include "tests/video/video_fixture.h"

namespace vemto {
namespace {

using fake::FakeReply;

class TrackTest : public VideoBackendTest {
 protected:
  // A history entry for `vid`, as the submission makes it.
  void add_entry(const std::string& vid, const std::string& model = "vemto/seedance-2.5") {
    // Inserted at the front, newest first. "queued" and 0 are the values that tests look for when
    // a tracker should have left the entry alone.
    b->hist.change([&](json& list) {
      list.insert(list.begin(), json{{"id", vid},
                                     {"type", "video"},
                                     {"model", model},
                                     {"seconds", "10"},
                                     {"aspect_ratio", "16:9"},
                                     {"status", "queued"},
                                     {"progress", 0},
                                     {"time", "2026-01-01 10:00"},
                                     {"prompt", "p"}});
    });
  }
  bool ended(const std::string& vid) {
    // Leaving the registry is not yet the end of the work, so the second wait lets the remaining
    // threads finish before a test reads logs, files or counters.
    return eventually([&] { return !tracked(vid); }) && quiet();
  }
  static std::string status_path(const std::string& vid) { return "/v1/videos/" + vid; }
};

TEST_F(TrackTest, BackoffAfter429KeepsTheLongerInterval) {
  add_entry("v429");
  // Six refusals, one good answer and one final answer make eight polls. The first goes out at
  // once, which leaves seven waits between them.
  std::vector<FakeReply> replies(6, FakeReply::error(429, "slow down"));
  replies.push_back(FakeReply::json(200, {{"status", "in_progress"}, {"progress", 10}}));
  replies.push_back(FakeReply::json(200, {{"status", "failed"}}));
  svc.script("GET", status_path("v429"), replies);
  b->_start_track("v429", "vemto/seedance-2.5");
  ASSERT_TRUE(ended("v429"));
  // 8 + 8 per 429 up to 45; a good answer does not bring it back down.
  EXPECT_EQ(waits.of("v429"), (std::vector<long long>{16, 24, 32, 40, 45, 45, 45}));
  // The 429 answers are not logged at all. The final answer has no error message, so the line
  // quotes the whole answer instead.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "error: Tác vụ v429 thất bại: {\"status\": \"failed\"} (Hệ thống tự "
                         "hoàn tiền khi job failed)."}));
}

TEST_F(TrackTest, ServerErrorWarnsAndKeepsTheInterval) {
  add_entry("v500");
  svc.script("GET", status_path("v500"),
             {FakeReply::error(500, "Internal", "boom"), FakeReply::text(200, "not json"),
              FakeReply::json(200, {{"status", "error"}, {"error", {{"message", "Hỏng"}}}})});
  b->_start_track("v500", "vemto/seedance-2.5");
  ASSERT_TRUE(ended("v500"));
  // Two waits for three polls, both at the starting interval of 8: neither a 500 nor an unreadable
  // body slows the tracker down.
  EXPECT_EQ(waits.of("v500"), (std::vector<long long>{8, 8}));
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "warn: Tra tiến độ v500 → HTTP 500: Internal | code=boom");
  // A body that is not JSON is reported like a network failure. Just the start is compared, as the
  // rest is the parser's wording.
  EXPECT_EQ(got[1].rfind("warn: Lỗi mạng khi tra tiến độ v500: ", 0), 0u) << got[1];
  EXPECT_EQ(got[2], "error: Tác vụ v500 thất bại: Hỏng (Hệ thống tự hoàn tiền khi job failed).");
  // The service's own word is stored, and the message goes into a separate "error" field of the
  // entry.
  EXPECT_EQ(entry("v500")["status"], "error");
  EXPECT_EQ(entry("v500")["error"], "Hỏng");
}

TEST_F(TrackTest, TransportFailureWarnsAndGoesOn) {
  add_entry("vslow");
  // Less than the 2000 ms delay of the first reply, so the first poll is bound to time out.
  b->durations().video_status_read_timeout = Millis(200);
  FakeReply late = FakeReply::json(200, {{"status", "in_progress"}});
  late.delay = Millis(2000);
  // The late reply is used up by the poll that timed out, and the second poll gets the final one.
  svc.script("GET", status_path("vslow"), {late, FakeReply::json(200, {{"status", "cancelled"}})});
  b->_start_track("vslow", "vemto/seedance-2.5");
  ASSERT_TRUE(ended("vslow"));
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rfind("warn: Lỗi mạng khi tra tiến độ vslow: ", 0), 0u) << got[0];
  EXPECT_EQ(entry("vslow")["status"], "cancelled");
}

struct StatusCase {
  const char* name;
  json answer;  // one status answer
  // What the entry must hold afterwards. Both are JSON values, because null, text and fractions
  // are stored as they came.
  json status, progress;
};

// Lets GoogleTest name the case in its messages instead of printing the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusDefaults : public TrackTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusDefaults, StoredAsReceivedOrDefaulted) {
  const StatusCase& c = GetParam();
  add_entry("vs");
  // The answer under test, then answers that change nothing, until the tracker is told
  // to stop.
  svc.script("GET", status_path("vs"), {FakeReply::json(200, c.answer)});
  // Used once the scripted reply is spent. A 404 keeps the tracker polling and leaves the stored
  // status and progress alone.
  svc.answer("GET", status_path("vs"), FakeReply::error(404, "gone"));
  b->_start_track("vs", "vemto/seedance-2.5");
  // One tracker asks one question at a time, so a second request means that the answer under test
  // has been dealt with.
  ASSERT_TRUE(svc.wait_for("GET", status_path("vs"), 2));
  b->stop_job_tracking("vs");
  ASSERT_TRUE(ended("vs"));
  EXPECT_EQ(entry("vs")["status"], c.status);
  EXPECT_EQ(entry("vs")["progress"], c.progress);
  // The answer must have reached the file too, not just the history in memory.
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), hist());
}

// A missing status becomes "processing", while a null one stays null. Missing, null and false
// progress become 0; text and fractions are kept. The last two rows look like success words but
// differ in a capital or a trailing blank, so the job goes on.
INSTANTIATE_TEST_SUITE_P(
    Answers, StatusDefaults,
    ::testing::Values(
        StatusCase{"no_status", json::object(), "processing", 0},
        StatusCase{"null_status_stays", {{"status", nullptr}, {"progress", 12}}, nullptr, 12},
        StatusCase{"progress_null", {{"status", "queued"}, {"progress", nullptr}}, "queued", 0},
        StatusCase{"progress_zero", {{"status", "queued"}, {"progress", 0}}, "queued", 0},
        StatusCase{"progress_false", {{"status", "queued"}, {"progress", false}}, "queued", 0},
        StatusCase{
            "progress_text_kept", {{"status", "running"}, {"progress", "42"}}, "running", "42"},
        StatusCase{
            "progress_float_kept", {{"status", "running"}, {"progress", 42.5}}, "running", 42.5},
        StatusCase{
            "capitalised_word_runs", {{"status", "Completed"}, {"progress", 99}}, "Completed", 99},
        StatusCase{"word_with_blank_runs", {{"status", "completed "}}, "completed ", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Lists nested `depth` deep, as deep as the JSON reader takes inside an answer.
std::string nested_lists(int depth) {
  // depth must not be negative, since the cast would turn it into an enormous length.
  return std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']');
}

TEST_F(TrackTest, DeepAnswerValuesStillReadBackAtTheNextStart) {
  struct Row {
    const char* name;
    std::string body;
    json status;  // as stored
  } rows[] = {
      {"deep_progress", R"({"status": "running", "progress": )" + nested_lists(1000) + "}",
       "running"},
      {"deep_status", R"({"status": )" + nested_lists(1000) + R"(, "progress": 5})", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string vid = std::string("vdeep_") + r.name;
    add_entry(vid);
    svc.script("GET", status_path(vid), {FakeReply::text(200, r.body, "application/json")});
    svc.answer("GET", status_path(vid), FakeReply::error(404, "gone"));
    b->_start_track(vid, "vemto/seedance-2.5");
    ASSERT_TRUE(svc.wait_for("GET", status_path(vid), 2));
    b->stop_job_tracking(vid);
    ASSERT_TRUE(ended(vid));
    // A status that is a deep list is stored as null, while a readable status beside a deep
    // progress is kept.
    EXPECT_EQ(entry(vid)["status"], r.status);
    EXPECT_TRUE(entry(vid)["progress"].is_primitive());
  }
  // The next start reads every entry back, the in-flight jobs among them.
  const json before = hist();
  // Destroy first, then create, so that the new backend depends on the file alone.
  b.reset();
  b = make_backend();
  EXPECT_EQ(hist(), before);
  for (const auto& r : rows) EXPECT_FALSE(entry(std::string("vdeep_") + r.name).is_null());
}

TEST_F(TrackTest, OnlyExactSuccessWordsDownload) {
  add_entry("vw");
  fake::add_video_job(svc, "vw",
                      json::array({{{"status", "Completed"}},
                                   {{"status", "completed "}},
                                   {{"status", "succeeded"}, {"progress", 100}}}));
  b->_start_track("vw", "vemto/seedance-2.5");
  ASSERT_TRUE(ended("vw"));
  // Three polls show that the first two words did not end the job; the single content request
  // belongs to "succeeded".
  EXPECT_EQ(svc.count("GET", status_path("vw")), 3u);
  EXPECT_EQ(svc.count("GET", status_path("vw") + "/content"), 1u);
  // The entry gets the one word "completed", whichever success word the service used.
  EXPECT_EQ(entry("vw")["status"], "completed");
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "success: Video vw đã hoàn tất 100%! Đang tải file MP4...");
}

TEST_F(TrackTest, InitialSuccessDownloadsWithoutPolling) {
  add_entry("vdone");
  fake::add_video_job(svc, "vdone", json::array({{{"status", "completed"}}}), "m", true);
  // The initial status is already a success, so the tracker goes straight to the download,
  // although the last argument asks for a first wait.
  b->_start_track("vdone", "vemto/seedance-2.5", "succeeded", true);
  ASSERT_TRUE(ended("vdone"));
  EXPECT_EQ(svc.count("GET", status_path("vdone")), 0u);
  EXPECT_TRUE(waits.of("vdone").empty());
  // The line that announces the finished job comes from a poll, so without one the log holds just
  // the saved file.
  EXPECT_EQ(lines(), (std::vector<std::string>{"success: ✅ Đã lưu video thành công: " + out_dir() +
                                               "/vdone.mp4"}));
  EXPECT_EQ(entry("vdone")["status"], "completed");
  EXPECT_EQ(entry("vdone")["progress"], 100);
}

TEST_F(TrackTest, InitialFailureWordStillWaitsAndPolls) {
  add_entry("vff");
  svc.script("GET", status_path("vff"), {FakeReply::json(200, {{"status", "canceled"}})});
  b->_start_track("vff", nullptr, "failed", true);
  ASSERT_TRUE(ended("vff"));
  // The last argument adds a wait before the first poll: one poll with one wait here, against
  // eight polls with seven waits in the 429 test. A failure word from the create answer does not
  // end the tracker by itself.
  EXPECT_EQ(waits.of("vff"), std::vector<long long>{8});
  ASSERT_EQ(svc.count("GET", status_path("vff")), 1u);
  EXPECT_FALSE(svc.requests("GET", status_path("vff"))[0].param("model"));  // null model
}

TEST_F(TrackTest, StopEndsAWaitingTrackerAtOnce) {
  // Ten minutes, so a tracker that slept through its interval could not end within the five
  // seconds allowed below.
  b->durations().track_interval = Millis(600000);
  add_entry("vstop");
  add_entry("vother");
  b->_start_track("vstop", "vemto/seedance-2.5", "queued", true);
  b->_start_track("vother", "vemto/seedance-2.5", "queued", true);
  // The stop is meant to hit a tracker inside its wait, so the test first makes sure that it has
  // got there.
  ASSERT_TRUE(eventually([&] { return waits.of("vstop").size() == 1; }));
  b->stop_job_tracking("vstop");
  ASSERT_TRUE(eventually([&] { return !tracked("vstop"); }, Millis(5000)));
  // Stopping one id must leave the others running.
  EXPECT_TRUE(tracked("vother"));
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{"warn: Đã tạm dừng theo dõi vstop (server vẫn tiếp tục xử lý)."}));
  EXPECT_EQ(svc.count("GET", status_path("vstop")), 0u);
  // Stopping everything, as no id does.
  b->stop_job_tracking();
  ASSERT_TRUE(ended("vother"));
}

TEST_F(TrackTest, GivesUpAfter450PassesSilently) {
  // No pause between polls, or 450 of them would take too long for a test.
  b->durations().track_interval = Millis(0);
  add_entry("vlong");
  svc.answer("GET", status_path("vlong"),
             FakeReply::json(200, {{"status", "in_progress"}, {"progress", 5}}));
  b->_start_track("vlong", "vemto/seedance-2.5");
  ASSERT_TRUE(eventually([&] { return !tracked("vlong"); }, Millis(60000)));
  ASSERT_TRUE(quiet());
  // The exact count pins the limit. The job has not failed, so no line is logged and the entry
  // keeps the last status received, while the wallet is still refreshed once.
  EXPECT_EQ(svc.count("GET", status_path("vlong")), 450u);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(entry("vlong")["status"], "in_progress");
  EXPECT_EQ(probe->fetch_wallet_quiet_calls.load(), 1);
}

TEST_F(TrackTest, OneTrackerPerIdUnderConcurrentStarts) {
  b->durations().track_interval = Millis(600000);
  std::vector<std::thread> starters;
  // Holds the threads back until they have all been created, so that their calls really overlap.
  std::atomic<bool> go{false};
  for (int i = 0; i < 100; ++i)
    starters.emplace_back([&] {
      while (!go) std::this_thread::yield();
      b->_start_track("vdup", "vemto/seedance-2.5", "queued", true);
    });
  go = true;
  for (auto& t : starters) t.join();
  // Can be checked right after the joins, because an id is registered before _start_track returns.
  EXPECT_EQ(tracker_count(), 1u);
  EXPECT_TRUE(eventually([&] { return waits.of("vdup").size() == 1; }));
  // The 99 calls that found the id taken must not have started a thread of their own.
  EXPECT_EQ(probe->threads.load(), 1);

  // Told to stop but not yet ended, the id still counts as tracked; once ended, a new
  // start works.
  b->stop_job_tracking("vdup");
  ASSERT_TRUE(ended("vdup"));
  b->_start_track("vdup", "vemto/seedance-2.5", "queued", true);
  EXPECT_TRUE(tracked("vdup"));
}

TEST_F(TrackTest, EveryEndLeavesTheRegistryAndRefreshesTheWalletOnce) {
  fake::add_video_job(svc, "e_done", json::array({{{"status", "completed"}}}));
  svc.answer("GET", status_path("e_fail"), FakeReply::json(200, {{"status", "failed"}}));
  // A list is valid JSON but has no status to read, so this tracker has to end without touching
  // its entry.
  svc.answer("GET", "/v1/videos/e_json_list", FakeReply::json(200, json::array({1, 2})));
  struct Row {
    std::string vid;
    json initial;
  } rows[] = {{"e_done", nullptr}, {"e_fail", nullptr}, {"e_json_list", nullptr}};
  int expected = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.vid);
    add_entry(r.vid);
    b->_start_track(r.vid, "vemto/seedance-2.5", r.initial);
    ASSERT_TRUE(ended(r.vid));
    // Compared after each tracker has ended, so both a missing refresh and a double one show up at
    // the row that caused it.
    EXPECT_EQ(probe->fetch_wallet_quiet_calls.load(), ++expected);
  }
  // The answer that is JSON but no map ended its tracker without a word.
  EXPECT_EQ(entry("e_json_list")["status"], "queued");
}

TEST_F(TrackTest, IdIsPercentEncodedAndModelQueried) {
  // The slash and the blank must be encoded, and the accented letter becomes its three UTF-8
  // bytes, %E1%BB%91. The marks . ~ _ - are unreserved in URLs and stay as they are.
  const std::string vid = "a/b ố.~_-";
  add_entry(vid);
  svc.script("GET", "/v1/videos/a%2Fb%20%E1%BB%91.~_-",
             {FakeReply::json(200, {{"status", "failed"}})});
  b->_start_track(vid, "vemto/seedance 2.5&x");
  ASSERT_TRUE(ended(vid));
  auto reqs = svc.requests("GET", "/v1/videos/a%2Fb%20%E1%BB%91.~_-");
  ASSERT_EQ(reqs.size(), 1u);
  // In the query a blank is %20, not a plus sign, and "&" becomes %26; left as it is, it would cut
  // the model name short and start another parameter.
  EXPECT_EQ(reqs[0].query, "model=vemto%2Fseedance%202.5%26x");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(entry(vid)["status"], "failed");
}

TEST_F(TrackTest, DotIdsStayTheirOwnPath) {
  // Clients commonly resolve such path segments: "/v1/videos/.." would turn into "/v1/" and ask
  // for something else.
  for (const std::string vid : {".", ".."}) {
    SCOPED_TRACE(vid);
    svc.script("GET", "/v1/videos/" + vid, {FakeReply::json(200, {{"status", "failed"}})});
    b->_start_track(vid, "m");
    ASSERT_TRUE(ended(vid));
    EXPECT_EQ(svc.count("GET", "/v1/videos/" + vid), 1u);
  }
  // None of the shortened paths may have been requested.
  EXPECT_EQ(svc.count("GET", "/v1/videos"), 0u);
  EXPECT_EQ(svc.count("GET", "/v1"), 0u);
  EXPECT_EQ(svc.count("GET", "/v1/"), 0u);
}

TEST_F(TrackTest, AnswerForADeletedEntryStillRewritesTheFile) {
  // This id gets no history entry, as if the user had deleted it while its tracker was running.
  svc.script("GET", status_path("gone"), {FakeReply::json(200, {{"status", "failed"}})});
  add_entry("kept");
  b->_start_track("gone", "m");
  ASSERT_TRUE(ended("gone"));
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), hist());
  EXPECT_EQ(hist().size(), 1u);
  // The failure of the missing job must not be written to the entry that is left.
  EXPECT_EQ(hist()[0]["status"], "queued");
}

}  // namespace
}  // namespace vemto

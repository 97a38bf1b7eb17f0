// Resume, stop, cancel and delete of video jobs.
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/catalogues.h"
#include "core/data_files.h"
#include "tests/video/video_fixture.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using fake::FakeReply;

// Checks what resuming, cancelling and deleting a video job do to its history entry, its tracker,
// the requests sent and the saved file. Tests put entries straight into the history, script the
// service's answers and call the backend. Polls and DELETE requests run in the background, so a
// test waits for a request, a log line or quiet() before it looks at their effects. Where a
// tracker must stay alive, the poll interval is set to ten minutes before it starts.
class JobOpsTest : public VideoBackendTest {
 protected:
  // Appends at the end of the list, whereas a manual entry made by resume_job goes to the front.
  void put(const json& e) {
    b->hist.change([&](json& list) { list.push_back(e); });
  }
  // A discarded json stands for "no model key". Null cannot play that part because an entry with a
  // null model is a case of its own: job("x", nullptr) stores null, and a discarded value leaves
  // the key out.
  static json job(const std::string& id, json model = "m-entry") {
    json e = {{"id", id}, {"type", "video"}};
    if (!model.is_discarded()) e["model"] = model;
    e["status"] = "processing";
    return e;
  }
  // The `model` query the first status request of `vid` carried (nullopt: none).
  std::optional<std::string> polled_model(const std::string& vid) {
    // The poll comes from another thread; without this wait the request list could still be empty
    // when [0] is read.
    EXPECT_TRUE(svc.wait_for("GET", "/v1/videos/" + vid, 1));
    return svc.requests("GET", "/v1/videos/" + vid)[0].param("model");
  }
};

// The order of choice is a non-empty argument, then the entry's own model, then the default. The
// default applies only when there is no entry: an entry without a model sends none, and an entry
// with an empty one sends it empty.
TEST_F(JobOpsTest, ResumeChoosesTheModel) {
  struct Row {
    const char* name;
    json entry_model;  // null json: no entry; discarded: entry without "model"
    bool has_entry;
    json arg;
    // nullopt means the request has no model parameter; an empty string means the parameter is
    // there with no value.
    std::optional<std::string> sent;
  } rows[] = {
      {"argument wins", "m-entry", true, "m-arg", "m-arg"},
      {"empty argument: the entry's", "m-entry", true, "", "m-entry"},
      {"null argument: the entry's", "m-entry", true, nullptr, "m-entry"},
      {"entry without model: none sent", json(json::value_t::discarded), true, "", std::nullopt},
      {"entry with an empty model stays empty", "", true, "", ""},
      {"no entry, no argument: the default", nullptr, false, "", DEFAULT_VIDEO_MODEL()},
      {"no entry, an argument", nullptr, false, "m-typed", "m-typed"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own id, r1 to r7, so the entries and requests of earlier rows cannot
    // answer for later ones.
    const std::string vid = "r" + std::to_string(++n);
    if (r.has_entry) put(job(vid, r.entry_model));
    // A "failed" status ends the tracking at the first poll, so quiet() is reached without further
    // requests.
    svc.script("GET", "/v1/videos/" + vid, {FakeReply::json(200, {{"status", "failed"}})});
    EXPECT_EQ(b->resume_job(vid, r.arg), json({{"ok", true}}));
    EXPECT_EQ(polled_model(vid), r.sent);
    ASSERT_TRUE(quiet());
    // A found entry is not changed by the argument.
    if (r.has_entry && !r.entry_model.is_discarded()) {
      EXPECT_EQ(entry(vid)["model"], r.entry_model);
    }
  }
}

TEST_F(JobOpsTest, ResumeOfAnUnknownIdAddsTheManualEntry) {
  // With an entry already there, reading the new one at h[0] proves that it is put in front.
  put(job("older"));
  svc.script("GET", "/v1/videos/typed-1", {FakeReply::json(200, {{"status", "failed"}})});
  EXPECT_EQ(b->resume_job("typed-1", "veo-3.1"), json({{"ok", true}}));
  ASSERT_TRUE(quiet());
  json h = hist();
  ASSERT_EQ(h.size(), 2u);
  json e = h[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  // Compares the order as well as the names, which works because the json object keeps insertion
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "model", "seconds", "aspect_ratio",
                                            "status", "progress", "time", "prompt", "error"}));
  EXPECT_EQ(e["id"], "typed-1");
  EXPECT_EQ(e["model"], "veo-3.1");
  EXPECT_EQ(e["seconds"], "");
  EXPECT_EQ(e["aspect_ratio"], "16:9");
  EXPECT_EQ(e["prompt"], "Theo dõi ID thủ công: typed-1");
  EXPECT_TRUE(
      std::regex_match(e["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
  EXPECT_EQ(lines()[0], "info: Đang theo dõi / tải lại video typed-1...");
  // The first request went out at once, without a wait.
  EXPECT_TRUE(waits.of("typed-1").empty());
  // The list on disk must match the one in memory, including what the failed poll changed.
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), h);
}

TEST_F(JobOpsTest, ResumeIgnoresABlankId) {
  // A blank id is answered with ok although nothing happens: no entry, no tracker, no log line.
  // cancel_job_api differs and refuses the same input.
  for (const json& vid : {json(""), json("   "), json(nullptr)}) {
    EXPECT_EQ(b->resume_job(vid, "m"), json({{"ok", true}}));
  }
  EXPECT_TRUE(hist().empty());
  EXPECT_EQ(tracker_count(), 0u);
  EXPECT_TRUE(lines().empty());
}

TEST_F(JobOpsTest, ResumeOfATrackedIdStartsNoSecondTracker) {
  // Ten minutes, so the first tracker stays in its wait for the whole test and is surely alive
  // when resume_job is called.
  b->durations().track_interval = Millis(600000);
  put(job("busy"));
  b->_start_track("busy", "m", "queued", true);
  EXPECT_EQ(b->resume_job("busy", ""), json({{"ok", true}}));
  EXPECT_EQ(lines(), std::vector<std::string>{"info: Đang theo dõi / tải lại video busy..."});
  // The one thread is the one _start_track began above; resume_job only logged its line.
  EXPECT_EQ(probe->threads.load(), 1);
  EXPECT_EQ(hist().size(), 1u);
}

TEST_F(JobOpsTest, ResumeOfASavedJobDownloadsAgain) {
  fake::add_video_job(svc, "saved", json::array({{{"status", "completed"}, {"progress", 100}}}));
  fs::create_directories(out_dir());
  std::ofstream(out_dir() + "/saved.mp4") << "old";
  json e = job("saved");
  e["status"] = "completed";
  // Neither the "completed" status nor an existing file_path keeps a resume from fetching the file
  // again.
  e["file_path"] = out_dir() + "/saved.mp4";
  put(e);
  b->resume_job("saved", "");
  ASSERT_TRUE(quiet());
  EXPECT_EQ(svc.count("GET", "/v1/videos/saved/content"), 1u);
  // The old file held 3 bytes, so a size above 1000 shows that it was replaced.
  EXPECT_GT(fs::file_size(out_dir() + "/saved.mp4"), 1000u);
}

TEST_F(JobOpsTest, CancelAnswersAndLogsWhateverTheStatus) {
  put(job("c200"));
  put(job("c404"));
  put(job("cnet"));
  // A missing model and a null one are treated differently: the first sends the default model with
  // the DELETE, the second sends no model parameter.
  put(job("cnomodel", json(json::value_t::discarded)));
  put(job("cnull", nullptr));
  svc.script("DELETE", "/v1/videos/c200",
             {FakeReply::json(200, {{"id", "c200"}, {"deleted", true}})});
  svc.script("DELETE", "/v1/videos/c404", {FakeReply::error(404, "No such job", "not_found")});
  FakeReply late = FakeReply::json(200, {{"ok", true}});
  // The answer comes after 2000 ms against a read timeout of 200 ms, so this request fails without
  // any HTTP status.
  late.delay = Millis(2000);
  svc.script("DELETE", "/v1/videos/cnet", {late});
  b->durations().video_cancel_read_timeout = Millis(200);

  for (const char* id : {"c200", "c404", "cnet", "cnomodel", "cnull"}) {
    EXPECT_EQ(b->cancel_job_api(id), json({{"ok", true}}));
    // Waiting after each call keeps the log lines in the order of the ids, which the indexes below
    // rely on.
    ASSERT_TRUE(quiet());
  }
  auto got = lines();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "warn: DELETE /videos/c200 → HTTP 200: {\"id\": \"c200\", \"deleted\": true}");
  EXPECT_EQ(got[1], "warn: DELETE /videos/c404 → HTTP 404: No such job | code=not_found");
  EXPECT_EQ(got[2].rfind("error: Lỗi gửi yêu cầu hủy cnet: ", 0), 0u) << got[2];
  EXPECT_EQ(svc.requests("DELETE", "/v1/videos/c200")[0].param("model"), "m-entry");
  EXPECT_EQ(svc.requests("DELETE", "/v1/videos/cnomodel")[0].param("model"), DEFAULT_VIDEO_MODEL());
  EXPECT_FALSE(svc.requests("DELETE", "/v1/videos/cnull")[0].param("model"));
  // The entry keeps its status until a later poll says otherwise.
  EXPECT_EQ(entry("c200")["status"], "processing");
}

TEST_F(JobOpsTest, CancelOfAnUnknownOrBlankIdIsRefused) {
  b->durations().track_interval = Millis(600000);
  // An entry whose id really is empty: a blank id must still be refused instead of matching it.
  put(job(""));
  b->_start_track("other", "m", "queued", true);
  for (const json& vid : {json("nope"), json(""), json("  ")}) {
    EXPECT_EQ(b->cancel_job_api(vid), json({{"ok", false}, {"error", "Không tìm thấy tác vụ."}}));
  }
  EXPECT_TRUE(tracked("other"));  // a blank id never stops every tracker
  EXPECT_EQ(probe->threads.load(), 1);
  EXPECT_EQ(svc.count("DELETE", "/v1/videos/nope"), 0u);
}

TEST_F(JobOpsTest, CancelStopsOnlyThatJobsTracker) {
  b->durations().track_interval = Millis(600000);
  put(job("mine"));
  put(job("theirs"));
  b->_start_track("mine", "m", "queued", true);
  b->_start_track("theirs", "m", "queued", true);
  // Makes sure the tracker is already in its ten-minute wait, so the cancel has to wake it;
  // otherwise the check that it is gone would time out.
  ASSERT_TRUE(eventually([&] { return waits.of("mine").size() == 1; }));
  EXPECT_EQ(b->cancel_job_api("mine"), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !tracked("mine"); }));
  ASSERT_TRUE(svc.wait_for("DELETE", "/v1/videos/mine", 1));
  EXPECT_TRUE(tracked("theirs"));
  EXPECT_TRUE(wait_line("warn: Đã tạm dừng theo dõi mine (server vẫn tiếp tục xử lý)."));
}

TEST_F(JobOpsTest, DeleteWithAndWithoutTheFile) {
  fs::create_directories(out_dir());
  std::ofstream(out_dir() + "/d_1.mp4") << "x";
  std::ofstream(out_dir() + "/keep.mp4") << "x";
  // The slash becomes an underscore in the file name, so "d/1" belongs to d_1.mp4. The entry has
  // no file_path, so the delete must find the file from the id.
  put(job("d/1"));
  put(job("keep"));

  json a = b->delete_history_item("keep", false);
  EXPECT_EQ(a.begin().key(), "ok");
  EXPECT_EQ(a["ok"], true);
  EXPECT_TRUE(fs::exists(out_dir() + "/keep.mp4"));
  EXPECT_EQ(hist().size(), 1u);
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), hist());

  json c = b->delete_history_item("d/1", true);
  EXPECT_FALSE(fs::exists(out_dir() + "/d_1.mp4"));
  EXPECT_TRUE(hist().empty());
  // One line in all: deleting "keep" without its file logged nothing.
  EXPECT_EQ(lines(),
            std::vector<std::string>{"info: Đã xóa file video: " + out_dir() + "/d_1.mp4"});
  EXPECT_TRUE(c["video_history"].is_array());

  // Unknown id and a missing file: the list unchanged, no file written, nothing logged.
  fs::remove(path("jobs.json"));
  json d = b->delete_history_item("ghost", true);
  EXPECT_EQ(d["ok"], true);
  EXPECT_FALSE(fs::exists(path("jobs.json")));
  EXPECT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace vemto

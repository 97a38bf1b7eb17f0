// Preview and submission of video jobs, against the fake service.
#include <future>
#include <optional>
#include <regex>

#include "core/data_files.h"
#include "tests/core/core_test_util.h"
#include "tests/video/video_fixture.h"
#include "video/video_payload.h"

namespace vemto {
namespace {

using fake::FakeReply;

// ---- preview --------------------------------------------------------------------------

TEST_F(VideoBackendTest, PreviewShortensDataUrisAndMeasuresTheWholeBody) {
  // The prefix is 22 characters, so the whole URI is exactly 2,000,000 characters long. That round
  // length is what the note in the preview has to show, with commas between the thousands.
  const std::string uri = "data:image/png;base64," + std::string(2000000 - 22, 'A');
  json f = form();
  f["use_images"] = true;
  f["images"] = json::array({{{"name", "a.png"}, {"url", uri}, {"is_file", true}}});
  json answer = b->preview_video_payload(f);
  // The dump is printed on failure, so a refused form shows its error text instead of a bare
  // mismatch.
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  const std::string text = answer["json"].get<std::string>();
  EXPECT_NE(text.find("\"" + uri.substr(0, 64) + "... [data URI 2,000,000 ký tự]\""),
            std::string::npos)
      << text.substr(0, 400);
  // Together with the check above, this pins the cut: 64 characters of the URI are shown, and a
  // 65th would mean that the picture data leaks into the preview.
  EXPECT_EQ(text.find(uri.substr(0, 65)), std::string::npos);
  EXPECT_NE(text.find("\"prompt\": \"Một con mèo\""), std::string::npos);  // not escaped
  EXPECT_NE(text.find("\n  \"model\": "), std::string::npos);              // indent 2
  // The size is taken from the full body, not from the shortened text: 2,000,000 / 1,048,576 is
  // about 1.907, rounded to 1.91. The shortened text would come out near 0.
  EXPECT_DOUBLE_EQ(answer["size_mb"].get<double>(), 1.91);
  // Keys are collected in iteration order, so this checks the order in which the answer was built
  // as well as its set of keys.
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "json", "size_mb"}));
}

TEST(VideoTrunc, NotesOnlyDataUris) {
  // At 5000 characters this link is far past the 64-character cut, yet it must come back whole:
  // the "data:" start decides, not the length.
  const std::string long_link = "https://" + std::string(4992, 'x');
  // 5 + 70 + 1 makes 76 characters, but the last letter takes three bytes in UTF-8, so a count of
  // bytes would give 78. The first 64 characters are plain ASCII, which is why substr can build
  // the expected text.
  const std::string vi = "data:" + std::string(70, 'o') + "ố";  // counted in characters
  struct Row {
    json value, shown;
  } rows[] = {
      {"data:abcde", "data:abcde... [data URI 10 ký tự]"},
      {long_link, long_link},
      {"DATA:x", "DATA:x"},
      {vi, vi.substr(0, 64) + "... [data URI 76 ký tự]"},
      {json{{"k", {"data:a", 5, nullptr}}},
       json{{"k", {"data:a... [data URI 6 ký tự]", 5, nullptr}}}},
  };
  // The rows cover a short URI that is noted though nothing is cut, a prefix in capitals that does
  // not count, and a list inside a map, where the string is noted while the number and the null
  // pass unchanged.
  for (const auto& r : rows) EXPECT_EQ(vemto::trunc(r.value), r.shown);
}

TEST_F(VideoBackendTest, PreviewOfASmallBodyAndARefusal) {
  json ok = b->preview_video_payload(form());
  // A body without pictures is so small that its size in megabytes rounds down to zero.
  EXPECT_EQ(ok["size_mb"], 0.0);
  EXPECT_EQ(ok.begin().key(), "ok");
  // The ratio is checked before any body is built for display, and the refusal carries the error
  // text in place of "json" and "size_mb".
  json refused = b->preview_video_payload(form({{"aspect_ratio", "2:1"}}));
  EXPECT_EQ(refused, json({{"ok", false},
                           {"error",
                            "Model vemto/seedance-2.5 chỉ hỗ trợ tỉ lệ: 16:9, 9:16, 1:1, "
                            "4:3, 3:4, 21:9, auto."}}));
  // Neither the good preview nor the refused one may reach the service, since a preview must not
  // start a paid job.
  EXPECT_EQ(svc.requests().size(), 0u);
}

// ---- submission outcomes ---------------------------------------------------------------

struct SubmitCase {
  const char* name;
  FakeReply reply;
  // The count of lines is compared too, so a row has to list everything the worker logs after the
  // sending line.
  std::vector<std::string> lines;  // after the sending line; a trailing "*" matches any rest
  bool entry;                      // a history entry for the answer's id
  // Tracking is separate from the entry: a job that failed at once gets an entry but no tracker,
  // because there is nothing left to poll.
  bool tracked;
  // Expected wallet fetches by the end of the row: 1 when the answer gave a usable id, even for a
  // job that failed at once, and 0 otherwise.
  int wallet_refreshes;
  bool shown = true;  // the error line is pushed to the page as well
};

// GoogleTest finds this through the argument's namespace and prints the row's name. Without it, a
// failing case would be shown as raw bytes.
void PrintTo(const SubmitCase& c, std::ostream* os) {
  *os << c.name;
}

// Works on its own copy of the reply, so it can wrap a temporary inside the table.
FakeReply delayed(FakeReply r, int ms) {
  r.delay = Millis(ms);
  return r;
}

// One row for each kind of answer to the create request. A usable id leads to an entry and a
// wallet refresh; without one, or with an HTTP error, the row expects log lines and nothing else.
// An id of 0 counts as missing. A 5xx status adds a warning after the error line, and a refused or
// unreadable answer leaves no trace in the history.
std::vector<SubmitCase> submit_cases() {
  // Rows that end in "*" are those where the rest of the message comes from a parser or the
  // transport, so its wording is left open. The time-out row answers after 3000 ms, ten times the
  // read time-out set by the test.
  return {
      {"queued",
       FakeReply::json(200, {{"id", "v_q"}, {"status", "queued"}}),
       {"success: Đã khởi tạo tác vụ video: v_q (trạng thái=queued)"},
       true,
       true,
       1,
       false},
      {"no status counts as queued",
       FakeReply::json(200, {{"id", "v_n"}}),
       {"success: Đã khởi tạo tác vụ video: v_n (trạng thái=queued)"},
       true,
       true,
       1,
       false},
      {"no id",
       FakeReply::json(200, {{"status", "queued"}}),
       {"error: Phản hồi không có ID video: {\"status\": \"queued\"}"},
       false,
       false,
       0},
      {"id 0 is no id",
       FakeReply::json(200, {{"id", 0}, {"status", "queued"}}),
       {"error: Phản hồi không có ID video: {\"id\": 0, \"status\": \"queued\"}"},
       false,
       false,
       0},
      {"failed at once",
       FakeReply::json(200,
                       {{"id", "v_f"},
                        {"status", "failed"},
                        {"error", {{"message", "Nội dung bị từ chối"}, {"code", "moderation"}}}}),
       {"success: Đã khởi tạo tác vụ video: v_f (trạng thái=failed)",
        "error: Tác vụ v_f thất bại ngay: Nội dung bị từ chối | code=moderation"},
       true,
       false,
       1},
      {"4xx",
       FakeReply::error(400, "Invalid model", "model_not_found"),
       {"error: Lỗi HTTP 400: Invalid model | code=model_not_found"},
       false,
       false,
       0},
      {"503: two lines",
       FakeReply::error(503, "Server busy"),
       {"error: Lỗi HTTP 503: Server busy",
        "warn: Cảnh báo 5xx: Máy chủ xử lý video đang bận. Kiểm tra mục Sử dụng trên 127.0.0.1 "
        "trước khi bấm tạo lại."},
       false,
       false,
       0},
      {"a list is no answer",
       FakeReply::json(200, json::array({1, "x"})),
       {"error: Lỗi khi gửi yêu cầu tạo video: phản hồi không phải object JSON: [1, \"x\"]"},
       false,
       false,
       0},
      {"not JSON",
       FakeReply::text(200, "<html>oops</html>", "text/html"),
       {"error: Lỗi khi gửi yêu cầu tạo video: *"},
       false,
       false,
       0},
      {"picture bytes quoted as text",
       FakeReply::text(200, "\x89PNG\r\n\x1a\n", "image/png"),
       {"error: Lỗi khi gửi yêu cầu tạo video: phản hồi không phải JSON (HTTP 200): "
        "\uFFFDPNG\\r\\n\\x1a\\n"},
       false,
       false,
       0},
      {"empty answer quotes nothing",
       FakeReply::text(200, ""),
       {"error: Lỗi khi gửi yêu cầu tạo video: phản hồi không phải JSON (HTTP 200)"},
       false,
       false,
       0},
      {"empty refusal quotes nothing",
       FakeReply::text(502, ""),
       {"error: Lỗi HTTP 502",
        "warn: Cảnh báo 5xx: Máy chủ xử lý video đang bận. Kiểm tra mục Sử dụng trên 127.0.0.1 "
        "trước khi bấm tạo lại."},
       false,
       false,
       0},
      {"JSON but no map",
       FakeReply::json(200, json::array({1})),
       {"error: Lỗi khi gửi yêu cầu tạo video: *"},
       false,
       false,
       0},
      {"time-out",
       delayed(FakeReply::json(200, {{"id", "late"}}), 3000),
       {"error: Lỗi khi gửi yêu cầu tạo video: *"},
       false,
       false,
       0},
  };
}

class SubmitOutcome : public VideoBackendTest, public ::testing::WithParamInterface<SubmitCase> {
 protected:
  // Records the scripts that the backend pushes to the page, so they can be compared with the log.
  RecordingWindow win;
};

bool line_matches(const std::string& line, const std::string& want) {
  // The line must be longer than the pattern with its star, so at least two characters have to
  // follow the prefix: "ab: *" accepts "ab: xy" but not "ab: x". An error line with no real reason
  // after the colon therefore fails.
  if (!want.empty() && want.back() == '*')
    return line.size() > want.size() &&
           line.compare(0, want.size() - 1, want, 0, want.size() - 1) == 0;
  // An empty pattern also ends here, because back() on an empty string would be undefined.
  return line == want;
}

TEST_P(SubmitOutcome, LogHistoryTracking) {
  const SubmitCase& c = GetParam();
  // With a minute between polls, a tracker started by a row records its first wait and sends no
  // status request while the test looks at it.
  b->durations().track_interval = Millis(60000);  // trackers just wait
  // Short enough for the 3000 ms reply to run into it, and long enough for the replies without a
  // delay.
  b->durations().video_create_read_timeout = Millis(300);
  svc.script("POST", "/v1/videos", {c.reply});

  // Set before the submission, because the worker may push its error at any moment after the call.
  b->window = &win;
  // The call answers ok for each row, even those the service refuses: it reports that the form was
  // accepted, and the outcome comes later through the log and the page.
  ASSERT_EQ(b->submit_video(form()), json({{"ok", true}}));
  // Waits for at least the expected number; the exact count is checked further down, once the
  // worker is done.
  ASSERT_TRUE(eventually([&] { return lines().size() >= 1 + c.lines.size(); })) << lines().size();
  // The last log line can appear while the worker is still busy. Waiting for the thread count, the
  // registry and the wallet counter together means that the checks below read a settled state.
  ASSERT_TRUE(eventually([&] {
    const size_t trackers = c.tracked ? 1 : 0;
    return tracker_count() == trackers && probe->threads.load() == static_cast<int>(trackers) &&
           probe->fetch_wallet_quiet_calls.load() == c.wallet_refreshes;
  }));

  auto got = lines();
  // An exact count catches extra lines, and it must stop the test here because the loop below
  // indexes got by the row's lines.
  ASSERT_EQ(got.size(), 1 + c.lines.size());
  EXPECT_EQ(got[0], "info: Đang gửi yêu cầu POST /v1/videos (vemto/seedance-2.5, 10s)...");
  for (size_t i = 0; i < c.lines.size(); ++i)
    EXPECT_TRUE(line_matches(got[i + 1], c.lines[i])) << got[i + 1] << "\n  vs " << c.lines[i];
  // The page hears of a failure in the words of its log line; a started job pushes nothing.
  std::vector<std::string> pushed;
  // The expected pushes are derived from the real log lines, so the rows whose text ends in "*"
  // are compared in full here. substr(7) drops "error: ", and the rest is written as an ASCII JSON
  // string, which is how it must stand inside the script.
  for (const std::string& line : got)
    if (c.shown && line.rfind("error: ", 0) == 0)
      pushed.push_back("window.onJobFailed && window.onJobFailed(" +
                       write_json(json(line.substr(7)), JsonStyle::CompactAscii) + ")");
  // Order counts as well, and warnings must not show up: the 503 row logs two lines but pushes one
  // script.
  EXPECT_EQ(win.scripts(), pushed);
  // win belongs to the derived fixture and is destroyed before the members of the base, so the
  // backend must let go of it first.
  b->window = nullptr;

  json h = hist();
  EXPECT_EQ(h.size(), c.entry ? 1u : 0u);
  EXPECT_EQ(tracker_count(), c.tracked ? 1u : 0u);
  if (c.tracked) {
    // Tracking starts with the create answer's word and a first wait.
    const std::string id = h[0]["id"].get<std::string>();
    // The tracker is registered before its thread reaches the first wait, so that wait has to be
    // awaited too.
    EXPECT_TRUE(eventually([&] { return !waits.of(id).empty(); }));
    EXPECT_EQ(waits.of(id), std::vector<long long>{60000});
  }
  EXPECT_EQ(probe->fetch_wallet_quiet_calls.load(), c.wallet_refreshes);
  // For a row without an entry the file must not exist, in which case load_json gives back the
  // null passed as its default. Otherwise the file must match the history in memory.
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), c.entry ? h : json(nullptr));
}

// Test names may hold only letters, digits and underscores, so the readable row names are
// converted: "503: two lines" becomes "503__two_lines". Two rows must not end up with the same
// name after that.
INSTANTIATE_TEST_SUITE_P(Service, SubmitOutcome, ::testing::ValuesIn(submit_cases()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // The cast matters because isalnum is undefined for negative values,
                           // which a plain char can hold for non-ASCII text.
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A redirect of the create request is never followed: each hop would be another paid
// job, and another host's answer would be taken for ours.
TEST_F(VideoBackendTest, RedirectOfTheCreateIsItsErrorLineAndNothingMore) {
  b->durations().track_interval = Millis(60000);
  // These two statuses tell a client to repeat the same method and body, so following them would
  // post the job a second time.
  for (int status : {307, 308}) {
    for (bool elsewhere : {true, false}) {
      SCOPED_TRACE(std::to_string(status) + (elsewhere ? " elsewhere" : " same address"));
      // A fresh second service in each round; if the redirect were followed there, its id "theirs"
      // would turn up in the history.
      fake::FakeService other;
      other.answer("POST", "/v1/videos", FakeReply::json(200, {{"id", "theirs"}}));
      // Clears the requests of the round before, so that the count of 1 below holds for this round
      // alone.
      svc.clear_log();
      // A standing answer, not a scripted one: with the same address, a client that followed the
      // redirect would get it again and the count would rise above 1.
      svc.answer(
          "POST", "/v1/videos",
          FakeReply::redirect(status, elsewhere ? other.url() + "/v1/videos" : "/v1/videos"));
      ASSERT_EQ(b->submit_video(form()), json({{"ok", true}}));
      ASSERT_TRUE(quiet());
      auto got = lines();
      // Log lines pile up over the four rounds, so the round is judged by the last line, and the
      // size check keeps back() valid.
      ASSERT_GE(got.size(), 2u);
      // The redirect's body is empty, so nothing is quoted.
      EXPECT_EQ(got.back(), "error: Lỗi HTTP " + std::to_string(status));
      EXPECT_EQ(svc.count("POST", "/v1/videos"), 1u);
      EXPECT_TRUE(other.requests().empty());
      EXPECT_TRUE(hist().empty());
      EXPECT_EQ(tracker_count(), 0u);
    }
  }
}

// ---- the history entry -----------------------------------------------------------------

TEST_F(VideoBackendTest, EntryKeysAndSecondsText) {
  b->durations().track_interval = Millis(60000);
  struct Row {
    // A discarded value is used because null is itself a case: the third row sends "seconds": null
    // and expects the form's 5.
    json answer_seconds;  // discarded: the answer has no "seconds"
    json form_seconds;    // null: the form gives none
    // The service's value goes before the form's: 8.5 against 10 is stored as "8.5". With neither,
    // the text is empty. Numbers are stored as text in each case.
    std::string stored;
  } rows[] = {
      {8, nullptr, "8"},
      {8.5, 10, "8.5"},
      {nullptr, 5, "5"},
      {json(json::value_t::discarded), nullptr, ""},
      {json(json::value_t::discarded), 15, "15"},
  };
  int n = 0;
  for (const auto& r : rows) {
    // A new id for each row, v_s1 to v_s5, so that entry(id) cannot find the entry of an earlier
    // row.
    const std::string id = "v_s" + std::to_string(++n);
    json answer = {{"id", id}, {"status", "queued"}, {"progress", 7}};
    if (!r.answer_seconds.is_discarded()) answer["seconds"] = r.answer_seconds;
    svc.script("POST", "/v1/videos", {FakeReply::json(200, answer)});
    json opts = {{"aspect_ratio", "9:16"}, {"confirm_prefix", true}};
    if (!r.form_seconds.is_null()) opts["seconds"] = r.form_seconds;
    json f = form(opts);
    // 404 characters in total. Cut to 300 with the leading blanks kept, that leaves 2 blanks and
    // 298 letters; trimming before the cut would leave 300 letters instead.
    f["prompt"] = "  " + std::string(400, 'a') + "  ";
    ASSERT_EQ(b->submit_video(f)["ok"], true);
    // submit_video has already returned while the worker still waits for the service, so the entry
    // appears some time later.
    ASSERT_TRUE(eventually([&] { return !entry(id).is_null(); }));
    json e = entry(id);
    SCOPED_TRACE(e.dump());
    std::vector<std::string> keys;
    // The order is part of the check, as it is the order in which the entry is written to the
    // history file.
    for (const auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "model", "seconds", "aspect_ratio",
                                              "status", "progress", "time", "prompt"}));
    EXPECT_EQ(e["seconds"], r.stored);
    EXPECT_EQ(e["type"], "video");
    EXPECT_EQ(e["model"], "vemto/seedance-2.5");
    EXPECT_EQ(e["aspect_ratio"], "9:16");
    EXPECT_EQ(e["status"], "queued");
    EXPECT_EQ(e["progress"], 7);
    EXPECT_TRUE(
        std::regex_match(e["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d)")));
    // As typed, cut to 300 characters, never with the confirmation prefix.
    EXPECT_EQ(e["prompt"], "  " + std::string(298, 'a'));
  }
  // The posted body did carry the prefix.
  auto posts = svc.requests("POST", "/v1/videos");
  // Stops the test before posts[0] would be read from an empty list.
  ASSERT_FALSE(posts.empty());
  // rfind with position 0 can match only at the start, so this asks whether the prompt begins with
  // the prefix.
  EXPECT_EQ(posts[0].json_body()["prompt"].get<std::string>().rfind("Xác nhận tạo video. ", 0), 0u);
}

TEST_F(VideoBackendTest, EntryDefaultsWithoutRatioOrProgress) {
  b->durations().track_interval = Millis(60000);
  // The answer lacks a status, and its progress is present but null; null has to be stored as 0,
  // just like a missing value.
  svc.script("POST", "/v1/videos", {FakeReply::json(200, {{"id", "v_d"}, {"progress", nullptr}})});
  ASSERT_EQ(b->submit_video(form())["ok"], true);
  ASSERT_TRUE(eventually([&] { return !entry("v_d").is_null(); }));
  EXPECT_EQ(entry("v_d")["aspect_ratio"], "16:9");
  EXPECT_EQ(entry("v_d")["progress"], 0);
  EXPECT_EQ(entry("v_d")["seconds"], "");
}

TEST_F(VideoBackendTest, DeepCreateAnswerStillReadsBackAtTheNextStart) {
  b->durations().track_interval = Millis(60000);
  // An answer that holds this value is 1001 levels deep. Kept as it is in an entry inside the
  // history list, it would be 1002 deep, one more than such an answer, and the file might not read
  // back.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // The values go into the entry; ids stand for themselves, deep ones by their text.
  struct Row {
    std::string answer;
    std::string id;
  } rows[] = {
      {R"({"id": "v_deep", "status": )" + deep + R"(, "progress": )" + deep + "}", "v_deep"},
      {R"({"id": [[["v"]]], "status": "queued"})", R"([[["v"]]])"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    // Sent as raw text so that the body reaches the backend exactly as written here, nesting
    // included.
    svc.script("POST", "/v1/videos", {FakeReply::text(200, r.answer, "application/json")});
    ASSERT_EQ(b->submit_video(form())["ok"], true);
    ASSERT_TRUE(eventually([&] { return !entry(r.id).is_null(); }));
    EXPECT_TRUE(entry(r.id)["status"].is_string() || entry(r.id)["status"].is_null());
    // A primitive is anything but a list or a map, so the deep progress must have been replaced
    // before it was stored.
    EXPECT_TRUE(entry(r.id)["progress"].is_primitive());
  }
  EXPECT_TRUE(entry("v_deep")["status"].is_null());  // no word: the job still runs
  // The stop is repeated on each try: the entry can be visible before its tracker is registered,
  // and a single call made in that gap would miss it.
  ASSERT_TRUE(eventually([&] {
    b->stop_job_tracking();
    return probe->threads.load() == 0;
  }));
  // Taken once no thread is left that could still change the history.
  const json before = hist();
  // The old backend is gone before the new one is made, so what the new one shows can only come
  // from the file.
  b.reset();
  b = make_backend();
  EXPECT_EQ(hist(), before);
  for (const auto& r : rows) EXPECT_FALSE(entry(r.id).is_null()) << r.id;
}

TEST_F(VideoBackendTest, HistoryThatCannotBeSavedIsToldOfAndSavedOnceThereIsRoom) {
  b->durations().track_interval = Millis(60000);
  // Counts the lines that report a failed save and also contain the given part, which may be an id
  // or a piece of the advice.
  auto save_lines = [&](const std::string& part) {
    int n = 0;
    for (const auto& l : lines())
      n += l.rfind("error: Không lưu được lịch sử video", 0) == 0 &&
           l.find(part) != std::string::npos;
    return n;
  };
  // Held in an optional so that the limit can be lifted in the middle of the test.
  std::optional<testing::FileSizeLimit> full(std::in_place, 4);  // the disk is full
  for (const char* id : {"v_full1", "v_full2"}) {
    SCOPED_TRACE(id);
    svc.script("POST", "/v1/videos", {FakeReply::json(200, {{"id", id}, {"status", "queued"}})});
    ASSERT_EQ(b->submit_video(form())["ok"], true);
    ASSERT_TRUE(eventually([&] { return !entry(id).is_null(); }));
    // The poll tells of it, and tries again, but the same failure is told only once.
    for (int i = 0; i < 5; ++i) b->poll_state();
    // Five polls retried the save, but this id is named in one line. A second job that cannot be
    // saved is new trouble, so the total below rises from 1 to 2.
    EXPECT_EQ(save_lines(id), 1);
    EXPECT_EQ(save_lines("+ Theo dõi ID"), id == std::string("v_full1") ? 1 : 2);
  }
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), nullptr);  // nothing was written

  full.reset();
  // The backend has to remember that a save is still owed; a save made only on a change of the
  // history would leave both jobs out of the file.
  b->poll_state();  // saved again without any change of the history
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), hist());
  ASSERT_TRUE(eventually([&] {
    b->stop_job_tracking();
    return probe->threads.load() == 0;
  }));
  // A new backend has nothing but the file to read, so finding both ids proves that they were
  // really written.
  b.reset();
  b = make_backend();
  EXPECT_FALSE(entry("v_full1").is_null());
  EXPECT_FALSE(entry("v_full2").is_null());
}

TEST_F(VideoBackendTest, SameIdAgainLeavesOneEntryAtTheFront) {
  b->durations().track_interval = Millis(60000);
  // The third submission repeats the first id. The entry must move to the front, giving v1, v2; a
  // plain insert would leave v1, v2, v1.
  for (const char* id : {"v1", "v2", "v1"}) {
    svc.script("POST", "/v1/videos", {FakeReply::json(200, {{"id", id}, {"status", "queued"}})});
    const size_t before = lines().size();
    ASSERT_EQ(b->submit_video(form())["ok"], true);
    // Two new lines belong to each round, the sending line and the success line.
    ASSERT_TRUE(eventually([&] { return lines().size() >= before + 2; }));
    ASSERT_TRUE(eventually([&] { return hist().size() && hist()[0]["id"] == id; }));
  }
  json h = hist();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0]["id"], "v1");
  EXPECT_EQ(h[1]["id"], "v2");
  EXPECT_EQ(load_json(path("jobs.json"), nullptr), h);
}

// ---- the page call itself --------------------------------------------------------------

TEST_F(VideoBackendTest, ApiKeyRules) {
  struct Row {
    const char* name;
    // An empty string and a missing key differ: the first clears the backend's key and the form is
    // refused, the second leaves the old key in use.
    json key;  // discarded: the form has no api_key
    bool valid_form;
    json answer;
    std::string key_after;
  } rows[] = {
      {"trimmed", "  sk-new  ", true, {{"ok", true}}, "sk-new"},
      {"kept when validation refuses",
       " sk-2 ",
       false,
       {{"ok", false}, {"error", "Vui lòng nhập mô tả (Prompt) cho cảnh quay."}},
       "sk-2"},
      {"empty clears it",
       "",
       true,
       {{"ok", false}, {"error", "Vui lòng nhập API key ở góc trên trước khi tạo video."}},
       ""},
      {"absent keeps the backend's",
       json(json::value_t::discarded),
       true,
       {{"ok", true}},
       "sk-old"},
  };
  b->durations().track_interval = Millis(60000);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Set anew for each row, so the key that one row leaves behind cannot carry over to the next.
    b->api_key.set("sk-old");
    json f = form();
    if (!r.valid_form) f["prompt"] = "";
    if (r.key.is_discarded())
      f.erase("api_key");
    else
      f["api_key"] = r.key;
    // Rows that are refused locally leave this reply unused. It is the same refusal for all of
    // them, so a leftover changes nothing for a later row.
    svc.script("POST", "/v1/videos", {FakeReply::error(400, "no")});
    const size_t posts = svc.count("POST", "/v1/videos");
    EXPECT_EQ(b->submit_video(f), r.answer);
    // Checked for refused forms as well: the key is taken over, without its blanks, before the
    // prompt is validated, so the user need not type it again.
    EXPECT_EQ(b->api_key.get(), r.key_after);
    if (r.answer["ok"] == true) {
      // Counted from the number before the call, since requests of earlier rows are still in the
      // service's log.
      ASSERT_TRUE(svc.wait_for("POST", "/v1/videos", posts + 1));
      EXPECT_EQ(svc.requests("POST", "/v1/videos").back().header("Authorization"),
                "Bearer " + r.key_after);
    }
    ASSERT_TRUE(quiet());
  }
}

TEST_F(VideoBackendTest, RefusedFormSavesNothingAndStartsNoWorker) {
  // The default "missing" tells an absent file from one that holds null, so creating the file
  // would be noticed too.
  const json cfg_before = load_json(path("cfg.json"), "missing");
  json f = form({{"seconds", 7}});
  // The changed prompt makes this form differ from earlier settings, so saving it by mistake would
  // show up in the comparison.
  f["prompt"] = "khác";
  EXPECT_EQ(b->submit_video(f)["ok"], false);
  EXPECT_EQ(probe->threads.load(), 0);
  EXPECT_EQ(load_json(path("cfg.json"), "missing"), cfg_before);
  EXPECT_EQ(svc.count("POST", "/v1/videos"), 0u);
}

TEST_F(VideoBackendTest, SavesTheFormAsLastSettings) {
  b->durations().track_interval = Millis(60000);
  // The service refuses the job, and still the settings must be there: saving them does not depend
  // on the outcome.
  svc.script("POST", "/v1/videos", {FakeReply::error(400, "refused")});
  json f = form({{"seconds", 5}});
  f["active_tab"] = "image";
  ASSERT_EQ(b->submit_video(f)["ok"], true);
  ASSERT_TRUE(quiet());
  json cfg = load_json(path("cfg.json"), nullptr);
  // The form said "image", but submitting a video stores "video" as the active tab.
  EXPECT_EQ(cfg["active_tab"], "video");
  EXPECT_EQ(cfg["model"], "vemto/seedance-2.5");
  EXPECT_EQ(cfg["opts"], json({{"seconds", 5}}));
  // The key must not end up in the settings file as plain text.
  EXPECT_FALSE(cfg.contains("api_key"));
}

// The page waits for submit_video's answer to enable its button again: a credential store
// that does not answer (a keyring waiting for its password) or refuses must not hold it up.
// The job goes out with the key in memory; the store gets the key once it answers.
struct KeyStoreCase {
  const char* name;
  bool refusing;
  // Without a value, the store must hold no key at the end.
  std::optional<std::string> key_in_store;
  bool warned;
};

class SubmitWithKeyStore : public VideoBackendTest,
                           public ::testing::WithParamInterface<KeyStoreCase> {};

TEST_P(SubmitWithKeyStore, AnswersAndSendsTheJob) {
  const KeyStoreCase& c = GetParam();
  const std::string warning =
      "warn: Không dùng được kho mật khẩu của hệ thống: API key chỉ được giữ trong lần chạy này.";
  // Refused by the service, so that no tracker is left to stop.
  svc.script("POST", "/v1/videos", {FakeReply::error(400, "no")});
  secrets->set_refusing(c.refusing);
  // Must come before the submission; from here until release() the store does not answer.
  secrets->hold();
  json f = form();
  f["api_key"] = "sk-typed-now";
  // Runs on a thread of its own, so that a submit_video stuck on the store fails the test instead
  // of hanging it.
  auto answer = std::async(std::launch::async, [&] { return b->submit_video(f); });
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Looked at while the store is still held, which shows that the request did not wait for it. The
  // answered check skips a pointless wait.
  const bool posted = answered && svc.wait_for("POST", "/v1/videos", 1);
  // Has to come before the first assertion: an early return destroys the future, and the
  // destructor of a std::async future waits for its task, which could be stuck on the held store.
  secrets->release();
  ASSERT_TRUE(answered) << "submit_video waited for the credential store";
  EXPECT_EQ(answer.get(), json({{"ok", true}}));
  ASSERT_TRUE(posted);
  EXPECT_EQ(svc.requests("POST", "/v1/videos").back().header("Authorization"),
            "Bearer sk-typed-now");
  ASSERT_TRUE(quiet());
  // Read after the work has settled, because the store gets the key later than the service does.
  EXPECT_EQ(secrets->peek(SECRET_API_KEY), c.key_in_store);
  EXPECT_EQ(has_line(warning), c.warned);
}

INSTANTIATE_TEST_SUITE_P(Stores, SubmitWithKeyStore,
                         ::testing::Values(KeyStoreCase{"slow", false, "sk-typed-now", false},
                                           KeyStoreCase{"slow_then_refusing", true, std::nullopt,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VideoBackendTest, AnswersBeforeTheServiceDoes) {
  b->durations().track_interval = Millis(60000);
  // The 1500 ms delay leaves room to see the state between the call's answer and the service's.
  svc.script("POST", "/v1/videos", {delayed(FakeReply::json(200, {{"id", "v_slow"}}), 1500)});
  EXPECT_EQ(b->submit_video(form()), json({{"ok", true}}));
  EXPECT_FALSE(has_line("success: Đã khởi tạo tác vụ video: v_slow (trạng thái=queued)"));
  EXPECT_TRUE(entry("v_slow").is_null());
  EXPECT_TRUE(wait_line("success: Đã khởi tạo tác vụ video: v_slow (trạng thái=queued)"));
}

TEST_F(VideoBackendTest, ExtraModelIsUsedThroughout) {
  svc.script("POST", "/v1/videos", {FakeReply::json(200, {{"id", "v_x"}})});
  // The job is registered under the extra model and fails on its first poll, so the tracker ends
  // by itself and the wait below can finish.
  fake::add_video_job(svc, "v_x", json::array({{{"status", "failed"}}}), "seedance-2.5");
  json f = form({{"extra_on", true}, {"extra", R"({"model": "seedance-2.5"})"}});
  ASSERT_EQ(b->submit_video(f)["ok"], true);
  ASSERT_TRUE(svc.wait_for("GET", "/v1/videos/v_x", 1));
  ASSERT_TRUE(quiet());
  EXPECT_EQ(lines()[0], "info: Đang gửi yêu cầu POST /v1/videos (seedance-2.5, 5s)...");
  EXPECT_EQ(entry("v_x")["model"], "seedance-2.5");
  // The tracker has to ask with the model that was really posted, not with the one chosen in the
  // form; the log line, the entry and the body must agree with it.
  EXPECT_EQ(svc.requests("GET", "/v1/videos/v_x")[0].param("model"), "seedance-2.5");
  EXPECT_EQ(svc.requests("POST", "/v1/videos")[0].json_body()["model"], "seedance-2.5");
}

}  // namespace
}  // namespace vemto

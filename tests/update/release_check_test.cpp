// The release check against the fake service: the stored UpdateInfo key by key and
// the log line of each mode.
#include "update/release_check.h"

#include <chrono>
#include <string>
#include <vector>

#include "core/constants.h"
#include "tests/update/update_fixture.h"

namespace vemto::testing {
namespace {

// Runs the quiet and the manual update check against a scripted local service and compares the
// returned answer, the stored update_info and the log lines that were added. One table serves
// records the check can read and expects the same info in both modes. A second table serves
// replies that fail after a good check, and expects the earlier record to survive. The single
// tests at the end cover key order, an unreachable service, the two time limits and the request
// itself. Log lines are counted before a check, so the comparison covers only what that check
// wrote.
const std::string kRecordPath = "/downloads/vemto-studio/version.json";

// The two modes share one expected info and differ only in what they log, hence two log lists but
// a single expected value.
struct RecordCase {
  std::string name;
  json record;
  std::string platform;
  json expected;                       // the whole UpdateInfo
  std::vector<std::string> quiet_log;  // "level|text" per mode
  std::vector<std::string> manual_log;
};

const std::string kWarn = "warning|Phát hiện bản cập nhật mới v2.5.1 (BẮT BUỘC).";
// Where the release cannot be installed from here it is not mandatory, and not called so.
const std::string kAnnounce = "warning|Phát hiện bản cập nhật mới v2.5.1.";
// This names the running version, not the served one: the no_version row expects it although its
// latest_version is empty.
const std::string kCurrent = "success|Đang sử dụng phiên bản mới nhất v2.5.0.";

// The last four values are json rather than strings so that a row can expect null, or plain text
// where a list is usual. The running version is fixed at 2.5.0, so the rows hold only for a build
// with that version.
json info(bool available, bool forced, const std::string& latest, json title, json changelog,
          json downloads, json pub_date) {
  return json{{"available", available},   {"forced", forced},    {"current_version", "2.5.0"},
              {"latest_version", latest}, {"title", title},      {"changelog", changelog},
              {"downloads", downloads},   {"pub_date", pub_date}};
}

// An absent title gets a default ending in the version, while a null or empty title is kept as
// served. Blanks around a version are cut, so "  2.5.0 \t" equals the running 2.5.0 and nothing is
// available. The number 0 counts as no version, but 3 becomes "3", which is newer than 2.5.0.
std::vector<RecordCase> record_cases() {
  const json dl = {{"mac_dmg", "https://dl.example/v.dmg"}};
  // Forced needs both a newer version and win32 or darwin; the same 2.5.1 on linux is only
  // announced. The record's own force_update has no say: true with 2.5.0 forces nothing, and false
  // with 2.5.1 is still forced on win32.
  return {
      {"newer_on_windows_is_forced",
       {{"version", "2.5.1"},
        {"title", "T"},
        {"changelog", {"a", "b"}},
        {"downloads", dl},
        {"pub_date", "2026-01-02"}},
       "win32",
       info(true, true, "2.5.1", "T", {"a", "b"}, dl, "2026-01-02"),
       {kWarn},
       {kWarn}},
      {"newer_on_mac_is_forced",
       {{"version", "2.5.1"}},
       "darwin",
       info(true, true, "2.5.1", "Bản cập nhật Vemto Studio v2.5.1", json::array(), json::object(),
            ""),
       {kWarn},
       {kWarn}},
      {"newer_here_is_announced_not_forced",
       {{"version", "2.5.1"}},
       "linux",
       info(true, false, "2.5.1", "Bản cập nhật Vemto Studio v2.5.1", json::array(), json::object(),
            ""),
       {kAnnounce},
       {kAnnounce}},
      {"same_version_with_blanks",
       {{"version", "  2.5.0 \t"}},
       "win32",
       info(false, false, "2.5.0", "Bản cập nhật Vemto Studio v2.5.0", json::array(),
            json::object(), ""),
       {},
       {kCurrent}},
      {"no_version",
       {{"pub_date", "x"}},
       "win32",
       info(false, false, "", "Bản cập nhật Vemto Studio v", json::array(), json::object(), "x"),
       {},
       {kCurrent}},
      {"false_like_versions_are_empty",
       {{"version", 0}},
       "win32",
       info(false, false, "", "Bản cập nhật Vemto Studio v", json::array(), json::object(), ""),
       {},
       {kCurrent}},
      {"number_version_taken_as_text",
       {{"version", 3}},
       "linux",
       info(true, false, "3", "Bản cập nhật Vemto Studio v3", json::array(), json::object(), ""),
       {"warning|Phát hiện bản cập nhật mới v3."},
       {"warning|Phát hiện bản cập nhật mới v3."}},
      {"force_update_and_min_version_change_nothing",
       {{"version", "2.5.0"}, {"force_update", true}, {"min_version", "9.0.0"}},
       "win32",
       info(false, false, "2.5.0", "Bản cập nhật Vemto Studio v2.5.0", json::array(),
            json::object(), ""),
       {},
       {kCurrent}},
      {"force_update_false_on_a_newer_release",
       {{"version", "2.5.1"}, {"force_update", false}, {"min_version", "1.0"}},
       "win32",
       info(true, true, "2.5.1", "Bản cập nhật Vemto Studio v2.5.1", json::array(), json::object(),
            ""),
       {kWarn},
       {kWarn}},
      {"changelog_null_downloads_absent",
       {{"version", "2.5.0"}, {"changelog", nullptr}},
       "win32",
       info(false, false, "2.5.0", "Bản cập nhật Vemto Studio v2.5.0", json::array(),
            json::object(), ""),
       {},
       {kCurrent}},
      {"empty_and_false_lists_become_empty",
       {{"version", "2.5.0"}, {"changelog", false}, {"downloads", json::object()}},
       "win32",
       info(false, false, "2.5.0", "Bản cập nhật Vemto Studio v2.5.0", json::array(),
            json::object(), ""),
       {},
       {kCurrent}},
      {"title_null_and_pub_date_null_kept",
       {{"version", "2.5.0"}, {"title", nullptr}, {"pub_date", nullptr}},
       "win32",
       info(false, false, "2.5.0", nullptr, json::array(), json::object(), nullptr),
       {},
       {kCurrent}},
      {"changelog_kept_unchanged_even_when_not_a_list",
       {{"version", "2.5.0"}, {"changelog", "one line"}, {"title", ""}},
       "win32",
       info(false, false, "2.5.0", "", "one line", json::object(), ""),
       {},
       {kCurrent}},
  };
}

// UpdateTest already brings in the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in that base a second time.
class ReleaseRecordTable : public UpdateTest, public ::testing::WithParamInterface<RecordCase> {};

// Each mode gets a new backend, so the manual pass cannot succeed on a record that the quiet pass
// stored.
TEST_P(ReleaseRecordTable, StoresTheWholeRecordAndLogsPerMode) {
  const RecordCase& c = GetParam();
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "manual");
    svc.answer("GET", kRecordPath, fake::FakeReply::json(200, c.record));
    auto b = make_on(c.platform);
    const std::size_t before = log_lines(*b).size();
    json result = quiet ? b->check_for_updates() : b->check_update_manual();

    EXPECT_EQ(result, (json{{"ok", true}, {"update_info", c.expected}}));
    json stored = b->update_info.get();
    // Comparing the keys first makes a missing or extra key show up as a short list of names,
    // ahead of the full comparison.
    EXPECT_EQ(keys_of(stored), keys_of(c.expected));
    EXPECT_EQ(stored, c.expected);

    std::vector<std::string> got;
    auto lines = log_lines(*b);
    // A missing level or msg reads as empty text, so a malformed line fails the comparison instead
    // of throwing.
    for (std::size_t i = before; i < lines.size(); ++i)
      got.push_back(lines[i].value("level", "") + "|" + lines[i].value("msg", ""));
    // An empty expected list is a check too: a quiet pass without a newer release must add no
    // line.
    EXPECT_EQ(got, quiet ? c.quiet_log : c.manual_log);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, ReleaseRecordTable, ::testing::ValuesIn(record_cases()),
                         [](const auto& p) { return p.param.name; });

// The served record holds a version alone, so the other keys must be filled in, and in this order.
TEST_F(UpdateTest, InfoKeysComeInTheirOrder) {
  auto b = make_on("win32");
  svc.answer("GET", kRecordPath, fake::FakeReply::json(200, {{"version", "9"}}));
  b->check_for_updates();
  EXPECT_EQ(keys_of(b->update_info.get()),
            (std::vector<std::string>{"available", "forced", "current_version", "latest_version",
                                      "title", "changelog", "downloads", "pub_date"}));
}

// Failed checks keep the previous record; what each mode logs.
struct FailureCase {
  std::string name;
  fake::FakeReply reply;
  // False for the 404 and 500 replies, which even a manual check leaves out of the log. True where
  // the reply broke off or its body could not be used as a record.
  bool logged_when_manual;
};

// A record far larger than any release record.
fake::FakeReply oversized_record() {
  // The version is valid and newer, so the size is the only reason for this record to fail.
  return fake::FakeReply::json(200, {{"version", "2.5.1"}, {"title", std::string(100000, 't')}});
}

class ReleaseCheckFailures : public UpdateTest,
                             public ::testing::WithParamInterface<FailureCase> {};

// A good check stores 2.5.1 first, then the failing reply is served to the same backend. The
// failed answer has ok false but still carries the earlier record.
TEST_P(ReleaseCheckFailures, KeepThePreviousRecord) {
  const FailureCase& c = GetParam();
  for (bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "quiet" : "manual");
    auto b = make_on("win32");
    svc.answer("GET", kRecordPath, fake::FakeReply::json(200, {{"version", "2.5.1"}}));
    // Without a stored record the later comparisons would only match null with null, so the test
    // stops here.
    ASSERT_TRUE(b->check_for_updates()["ok"].get<bool>());
    const json previous = b->update_info.get();
    // Counted after the good check, whose own warning about 2.5.1 is already in the log.
    const std::size_t before = log_lines(*b).size();

    svc.answer("GET", kRecordPath, c.reply);
    json result = b->check_for_updates(quiet);
    EXPECT_EQ(result, (json{{"ok", false}, {"update_info", previous}}));
    EXPECT_EQ(b->update_info.get(), previous);

    auto lines = log_lines(*b);
    const std::size_t added = lines.size() - before;
    if (quiet || !c.logged_when_manual) {
      EXPECT_EQ(added, 0u);
    } else {
      // Must stop on failure, since the next lines read the last log line.
      ASSERT_EQ(added, 1u);
      EXPECT_EQ(lines.back().value("level", ""), "error");
      // rfind from position 0 tests for a prefix; the reason after it differs from case to case
      // and is left open.
      EXPECT_EQ(lines.back().value("msg", "").rfind("Lỗi kiểm tra cập nhật: ", 0), 0u)
          << lines.back().dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReleaseCheckFailures,
    ::testing::Values(FailureCase{"not_found", fake::FakeReply::text(404, "missing"), false},
                      FailureCase{"server_error_json",
                                  fake::FakeReply::json(500, {{"version", "9"}}), false},
                      FailureCase{"not_json", fake::FakeReply::text(200, "<html>"), true},
                      FailureCase{"json_list", fake::FakeReply::json(200, {1, 2}), true},
                      FailureCase{"json_text", fake::FakeReply::json(200, "2.5.1"), true},
                      FailureCase{"body_cut_short",
                                  [] {
                                    auto r = fake::FakeReply::text(200, R"({"version": "2.5.1"})");
                                    // The uncut text is a valid newer record, so only the cut can
                                    // make this check fail.
                                    r.cut_after = 5;
                                    return r;
                                  }(),
                                  true},
                      FailureCase{"oversized", oversized_record(), true},
                      FailureCase{"hang_up",
                                  [] {
                                    fake::FakeReply r;
                                    r.hang_up = true;
                                    return r;
                                  }(),
                                  true}),
    [](const auto& p) { return p.param.name; });

// With no earlier success there is no record to keep, so both modes answer null. The quiet check
// runs first and must leave the count unchanged, which lets the manual one be held to exactly one
// more line.
TEST_F(UpdateTest, FirstFailureAnswersNullAndUnreachableQuietCheckLogsNothing) {
  site = "http://127.0.0.1:9";  // discard port: nothing listens
  auto b = make_on("win32");
  const std::size_t before = log_lines(*b).size();
  EXPECT_EQ(b->check_for_updates(), (json{{"ok", false}, {"update_info", nullptr}}));
  EXPECT_TRUE(b->update_info.get().is_null());
  EXPECT_EQ(log_lines(*b).size(), before);

  EXPECT_EQ(b->check_update_manual(), (json{{"ok", false}, {"update_info", nullptr}}));
  ASSERT_EQ(log_lines(*b).size(), before + 1);
  EXPECT_EQ(log_lines(*b).back().value("level", ""), "error");
}

// The reply waits 2000 ms against a read limit of 150 ms. The record itself is good, so the check
// would succeed if the limit were not applied.
TEST_F(UpdateTest, SlowRecordTimesOutAtTheReadLimit) {
  fast.update_check_read_timeout = Millis(150);
  auto r = fake::FakeReply::json(200, {{"version", "2.5.1"}});
  r.delay = Millis(2000);
  svc.answer("GET", kRecordPath, r);
  auto b = make_on("win32");
  json result = b->check_update_manual();
  EXPECT_FALSE(result["ok"].get<bool>());
  EXPECT_TRUE(b->update_info.get().is_null());
}

TEST_F(UpdateTest, TrickledRecordEndsTheManualCheckAtItsDeadline) {
  // Kept far above the 300 ms total, so that the deadline for the whole check, and not the wait
  // for a single read, is what ends it.
  fast.update_check_read_timeout = Millis(2000);
  fast.update_check_total_timeout = Millis(300);
  svc.answer("GET", kRecordPath,
             fake::FakeReply::trickled(
                 fake::FakeReply::json(200, {{"version", "2.5.1"}, {"title", "Bản mới"}})));
  auto b = make_on("win32");
  json result = b->check_update_manual();
  EXPECT_FALSE(result["ok"].get<bool>());
  EXPECT_TRUE(b->update_info.get().is_null());
  auto lines = log_lines(*b);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("msg", "").rfind("Lỗi kiểm tra cập nhật: ", 0), 0u)
      << lines.back().dump();
}

TEST_F(UpdateTest, RequestCarriesWholeSecondsAndNoHeadersOfItsOwn) {
  auto b = make_on("win32");
  svc.answer("GET", kRecordPath, fake::FakeReply::json(200, {{"version", "2.5.0"}}));
  using namespace std::chrono;
  // The clock is read before and after the check, and _t must lie between the two. A value in
  // milliseconds would be about 1000 times too large and break the upper bound.
  const auto t0 = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  b->check_for_updates();
  const auto t1 = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  auto reqs = svc.requests("GET", kRecordPath);
  ASSERT_EQ(reqs.size(), 1u);
  const std::string t = reqs[0].param("_t").value_or("");
  // An empty value would pass the digit check below and then make stoll throw.
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  EXPECT_GE(std::stoll(t), t0);
  EXPECT_LE(std::stoll(t), t1);
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_EQ(version_url("https://s.example", 1700000000),
            "https://s.example/downloads/vemto-studio/version.json?_t=1700000000");
}

}  // namespace
}  // namespace vemto::testing

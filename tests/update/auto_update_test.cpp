// The update worker with stand-ins for the system: progress by piece under an injected
// clock, the https rule, the signature gate, and the Windows and macOS steps as the
// command lines they would run.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_window.h"
#include "tests/fake_service/update_routes.h"
#include "tests/update/update_fixture.h"
#include "update/download_progress.h"
#include "update/release_check.h"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t MiB = 1048576;
const std::string kNoLink = "Không tìm thấy link tải cho hệ điều hành của bạn.";
const std::string kDmg = "https://dl.example/VemtoStudio.dmg";
const std::string kExe = "https://dl.example/VemtoStudio.exe";

// One delivery of the stand-in download: at clock time `at`, `bytes` bytes in one call.
struct Delivery {
  // Seconds after start_time, not a reading of the clock itself: 2.0 puts the clock at 1002.0.
  double at;
  std::uint64_t bytes;
};

// A scripted download: the head's length (nullopt: none), the deliveries, then either a
// finished transfer or a break.
struct Script {
  std::optional<std::uint64_t> length;
  std::vector<Delivery> deliveries;
  // Ends the transfer with an error after the last delivery, although the status stays as
  // scripted.
  bool breaks = false;
  long status = 200;
};

// Runs the update worker in one of two ways. Most tests set _updating and call
// _run_download_and_install() on their own thread, so the result can be read as soon as it
// returns. The others go through start_auto_update(), which works in the background, and must call
// wait_worker() before they read the outcome. In both cases the network is replaced through
// update_seams->fetch, which must be set before the run begins.
class WorkerTest : public UpdateTest {
 public:
  // A newer release known to `b`, with `downloads`.
  void publish(StudioBackend& b, const json& downloads) {
    // The running version is given as 2.5.0, so 2.6.0 counts as newer and start_auto_update() will
    // not refuse for want of a release.
    b.update_info.set(
        make_update_info({{"version", "2.6.0"}, {"downloads", downloads}}, "2.5.0", true));
  }

  // Makes the worker download through `script`, keeping the record after every call.
  void script_download(StudioBackend& b, Script script) {
    // The two functions keep a pointer to the fixture and a reference to the backend, so both must
    // outlive the download. The script itself is copied and may be a temporary.
    b.update_seams->clock = [this] { return now.load(); };
    b.update_seams->fetch = [this, &b, script](const HttpRequest& req, const HttpStream& stream) {
      {
        std::lock_guard<std::mutex> g(fetch_mu);
        fetched.push_back(req);
      }
      HttpResponse head;
      head.status = script.status;
      head.url = req.url;
      if (script.length) head.headers.add("Content-Length", std::to_string(*script.length));
      // The head goes out before the first bytes, so the total is known by the time the first
      // piece is counted. Without a scripted length no Content-Length is added, and the worker has
      // to do without a total.
      if (stream.on_head) stream.on_head(head);
      std::uint64_t offset = 0;
      for (const Delivery& d : script.deliveries) {
        // The clock moves before the bytes are handed over, because the worker works out the speed
        // while it takes them. Moved afterwards, a delivery would be measured with the time of the
        // one before it.
        now = start_time + d.at;
        std::string bytes(d.bytes, '\0');
        // A byte's value depends on its place in the whole file, so offset runs on from one
        // delivery to the next instead of starting at zero again.
        for (std::uint64_t i = 0; i < d.bytes; ++i) bytes[i] = fake::generated_byte(offset + i);
        offset += d.bytes;
        // A sink that answers false stops the transfer at once. The delivery it refused leaves no
        // entry in records, and the caller sees Cancelled.
        if (!stream.on_chunk(bytes)) {
          head.error = TransportError::Cancelled;
          head.error_message = "stopped by the sink";
          return head;
        }
        // Taken after the sink returns, so the entry already includes this delivery. The vector
        // has no lock of its own: tests read it once the run is over.
        records.push_back(b.update_download.get());
      }
      // The status is still the scripted one, 200 by default, so the worker has to look at the
      // error as well as the status to notice the break.
      if (script.breaks) {
        head.error = TransportError::Other;
        head.error_message = "Connection reset by peer";
      }
      return head;
    };
  }

  // Sends the worker's download to the fake: the https address's path is asked of the
  // fake over loopback, with the worker's own request options (redirect rule included).
  void download_from_fake(StudioBackend& b) {
    // Shared, because the function that holds the client must be copyable; the client lives as
    // long as the last copy of that function.
    auto client = std::make_shared<HttpClient>();
    const std::string base = svc.url();
    b.update_seams->fetch = [this, client, base](const HttpRequest& req, const HttpStream& stream) {
      {
        std::lock_guard<std::mutex> g(fetch_mu);
        // The request is kept as the worker made it, before the address is rewritten, so tests can
        // check its own options and its https address.
        fetched.push_back(req);
      }
      HttpRequest local = req;
      const std::string prefix = "https://release.test";
      // The prefix is cut off by length without being compared, so links published for this helper
      // must begin with exactly that host. What follows it, path and query, is put behind the
      // fake's base address.
      local.url = base + req.url.substr(prefix.size());
      return client->send(local, stream);
    };
  }

  // Hands out a copy made under the lock, since the worker may be adding a request from its own
  // thread.
  std::vector<HttpRequest> fetches() {
    std::lock_guard<std::mutex> g(fetch_mu);
    return fetched;
  }

  static std::vector<std::string> messages(const std::vector<json>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.value("level", "") + "|" + l.value("msg", ""));
    return out;
  }

  // Waits for the worker that start_auto_update began to end.
  void wait_worker(StudioBackend&) { wait_threads(); }

  const double start_time = 1000.0;
  // Begins equal to start_time, so the first run of a test measures exactly the seconds written in
  // its deliveries. A second run in the same test starts from where the last delivery left the
  // clock. Atomic, because a worker in the background reads it too.
  std::atomic<double> now{1000.0};
  std::mutex fetch_mu;
  std::vector<HttpRequest> fetched;
  std::vector<json> records;  // update_download after every delivery
};

// Builds the complete record of six fields, so comparing against it also fails when a field is
// missing or an unexpected one appears.
json progress(const std::string& status, std::int64_t percent, double down, double total,
              double speed, const std::string& error = "") {
  return json{{"status", status},  {"percent", percent}, {"downloaded_mb", down},
              {"total_mb", total}, {"speed_mb", speed},  {"error", error}};
}

// ---- progress ------------------------------------------------------------------------

struct ProgressCase {
  std::string name;
  Script script;
  json after_last_delivery;  // the record once the last delivery is taken
};

class ProgressTable : public WorkerTest, public ::testing::WithParamInterface<ProgressCase> {};

// Checks the record twice: as the last delivery left it, and as the end of the run left it. The
// first comes from records, because by the time the run returns the status has moved on to "error"
// or "installing" and the download's own figures can no longer be told from the final ones.
TEST_P(ProgressTable, RecordAfterEachPiece) {
  const ProgressCase& c = GetParam();
  auto b = make_on("win32");
  publish(*b, {{"windows_installer", kExe}});
  script_download(*b, c.script);
  // Set by hand because the worker's body is called directly, without start_auto_update().
  b->_updating = true;
  b->_run_download_and_install();
  // Stops here if nothing was delivered, since back() on an empty vector is undefined.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back(), c.after_last_delivery);
  json last = b->update_download.get();
  if (c.script.breaks) {
    EXPECT_EQ(last["status"], "error");
  } else {
    EXPECT_EQ(last["status"], "installing");
    // A finished download is put at 100 whatever it showed before, even when an unknown length had
    // kept it at 50.
    EXPECT_EQ(last["percent"], 100);
  }
}

// A piece is 131072 bytes, an eighth of a MiB. One piece of 1 MiB is 12.5 percent, cut to 12;
// after 0.004 s the time is raised to 0.01 s, so the speed is 0.125 / 0.01 = 12.5. Two pieces in 2
// s are 0.25 MiB at 0.125 MiB/s, shown as 0.2 and 0.12. Two halves of 65536 make one piece of 10
// MiB, 1.25 percent cut to 1, at 0.0625 MiB/s shown as 0.06. The names become parts of test names,
// so they must be unique and hold letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTable,
    ::testing::Values(
        // The pieces of the last delivery are counted before the break is seen.
        ProgressCase{"three_of_ten_mib_after_two_seconds",
                     {10 * MiB, {{2.0, 3 * MiB}}, true},
                     progress("downloading", 30, 3.0, 10.0, 1.5)},
        ProgressCase{"first_piece_within_ten_ms_uses_ten_ms",
                     {1 * MiB, {{0.004, 131072}}, true},
                     progress("downloading", 12, 0.1, 1.0, 12.5)},
        ProgressCase{"no_length_gives_fifty",
                     {std::nullopt, {{1.0, 131072}, {2.0, 131072}}, false},
                     progress("downloading", 50, 0.2, 0.0, 0.12)},
        ProgressCase{"more_than_announced_stays_at_hundred",
                     {131072, {{1.0, 131072}, {2.0, 131072}}, true},
                     progress("downloading", 100, 0.2, 0.1, 0.12)},
        // A piece is only counted when whole: half a piece changes nothing yet.
        ProgressCase{"half_a_piece_is_not_counted_yet",
                     {10 * MiB, {{1.0, 65536}}, true},
                     progress("downloading", 0, 0.0, 10.0, 0.0)},
        ProgressCase{"two_halves_make_one_piece",
                     {10 * MiB, {{1.0, 65536}, {2.0, 65536}}, true},
                     progress("downloading", 1, 0.1, 10.0, 0.06)}),
    [](const auto& p) { return p.param.name; });

// Tests the arithmetic alone, with no worker or clock, so a wrong figure can be told from a wrong
// count of pieces.
TEST(DownloadProgress, Figures) {
  struct Row {
    std::uint64_t down, total;
    double elapsed;
    json expected;
  };
  // The first row fixes the order of the arithmetic: in doubles 29 / 100 * 100 is
  // 28.999999999999996, which is cut to 28, while multiplying first would give 29. An elapsed time
  // of 0.0 is counted as 0.01 s, which also avoids a division by zero. A total of 0 means the
  // length is unknown and gives 50 percent; 150 of 100 is held at 100.
  const std::vector<Row> rows = {
      {29, 100, 1.0, {{"percent", 28}, {"downloaded_mb", 0.0}, {"speed_mb", 0.0}}},
      {3 * MiB, 10 * MiB, 2.0, {{"percent", 30}, {"downloaded_mb", 3.0}, {"speed_mb", 1.5}}},
      {MiB / 8, MiB, 0.0, {{"percent", 12}, {"downloaded_mb", 0.1}, {"speed_mb", 12.5}}},
      {150, 100, 1.0, {{"percent", 100}, {"downloaded_mb", 0.0}, {"speed_mb", 0.0}}},
      {MiB, 0, 1.0, {{"percent", 50}, {"downloaded_mb", 1.0}, {"speed_mb", 1.0}}},
      // Halves go to the even neighbour: 0.25 MiB is 0.2, 0.75 MiB is 0.8.
      {MiB / 4, 0, 1.0, {{"percent", 50}, {"downloaded_mb", 0.2}, {"speed_mb", 0.25}}},
      {3 * MiB / 4, 0, 1.0, {{"percent", 50}, {"downloaded_mb", 0.8}, {"speed_mb", 0.75}}},
      // 0.125 MiB/s is 0.12 at two decimals.
      {MiB / 8, 0, 1.0, {{"percent", 50}, {"downloaded_mb", 0.1}, {"speed_mb", 0.12}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.down) + " of " + std::to_string(r.total));
    EXPECT_EQ(download_progress(r.down, r.total, r.elapsed), r.expected);
  }
}

// Spaces around the number are accepted, but a sign, a fraction, trailing letters or a value too
// large for 64 bits give no length at all. A bad header therefore leads to the unknown-length
// display and not to a wrong total.
TEST(DownloadProgress, LengthHeader) {
  EXPECT_EQ(parse_content_length("1234"), 1234u);
  EXPECT_EQ(parse_content_length(" 7 "), 7u);
  for (const char* bad : {"", "-1", "12a", "1.5", "+3", "99999999999999999999999"})
    EXPECT_FALSE(parse_content_length(bad).has_value()) << bad;
}

// ---- the download against the fake ---------------------------------------------------

TEST_F(WorkerTest, FakeReleaseWithLengthIsWrittenWholeIntoAPrivateFolder) {
  auto b = make_on("win32");
  // Three whole pieces and a tail of 1000 bytes, 394216 in all. The tail is too short to count as
  // a piece, so the size check on the file below is what shows that it was written too; the record
  // reads 0.4 MiB with or without it.
  const std::uint64_t size = 3 * 131072 + 1000;
  publish(*b,
          {{"windows_installer", "https://release.test" + fake::release_file_path("a.exe", size)}});
  download_from_fake(*b);
  b->_updating = true;
  b->_run_download_and_install();

  json d = b->update_download.get();
  EXPECT_EQ(d["status"], "installing") << d.dump();
  EXPECT_EQ(d["percent"], 100);
  EXPECT_EQ(d["total_mb"], 0.4);
  EXPECT_EQ(d["downloaded_mb"], 0.4);
  EXPECT_TRUE(exited);
  EXPECT_EQ(exit_code, 0);

  auto calls = sys->snapshot();
  // The signature check comes first and the start of the installer second. The path of the
  // downloaded file is taken from the check's arguments, as the folder's name is not known
  // beforehand.
  ASSERT_EQ(calls.size(), 2u);
  const fs::path file = calls[0].argv[0];
  EXPECT_EQ(calls[0].kind, "verify");
  const fs::path dir = file.parent_path();
  EXPECT_EQ(dir.parent_path(), root / "tmp");
  // rfind() with position 0 looks at the start of the name only, so this tests for a prefix.
  EXPECT_EQ(dir.filename().string().rfind("VemtoStudio_Update_", 0), 0u);
  // The mask drops the set-id and sticky bits, leaving the nine permission bits. They must be
  // exactly the owner's three, so that no other user can reach or replace the file between its
  // check and its start.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(file.filename().string().rfind("VemtoStudio_Update_", 0), 0u);
  EXPECT_EQ(file.extension(), ".exe");
  std::string got = read_text(file);
  ASSERT_EQ(got.size(), size);
  // Stops at the first difference; going on could print a failure for each of the 394216 bytes.
  for (std::uint64_t i = 0; i < size; ++i)
    if (got[i] != fake::generated_byte(i)) FAIL() << "byte " << i << " differs";

  // No cookies, no headers of its own, the redirect rule on.
  auto reqs = fetches();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].headers.empty());
  EXPECT_TRUE(reqs[0].https_redirects_only);
  EXPECT_EQ(reqs[0].read_timeout, fast.update_download_timeout);
  EXPECT_EQ(reqs[0].connect_timeout, fast.update_download_timeout);
}

TEST_F(WorkerTest, FakeReleaseWithoutLength) {
  auto b = make_on("darwin");
  publish(*b,
          {{"mac_dmg", "https://release.test" + fake::release_file_path("a.dmg", 300000, false)}});
  download_from_fake(*b);
  // Uses the installation's pauses to look at the record. The download adds nothing to records
  // here, so the first entry is the state at the first pause, when the transfer is over.
  b->update_seams->sleep = [&](Millis) { records.push_back(b->update_download.get()); };
  b->_updating = true;
  b->_run_download_and_install();
  ASSERT_FALSE(records.empty());
  // Before the installation: the whole file at 50, as no length was announced.
  EXPECT_EQ(records.front()["total_mb"], 0.0);
  EXPECT_EQ(records.front()["percent"], 100);  // set at "installing"
  EXPECT_EQ(records.front()["downloaded_mb"], 0.3);
  EXPECT_EQ(records.front()["status"], "installing");
}

struct BreakCase {
  std::string name;
  std::string path;  // on the fake
  std::string error_part;
};

class DownloadBreaks : public WorkerTest, public ::testing::WithParamInterface<BreakCase> {};

// A failed transfer must end before the signature check, so the recorder of system calls has to be
// empty. The run must also clear _updating, or the next attempt would be turned away as still in
// progress.
TEST_P(DownloadBreaks, FailTheRunAndLeaveNoFile) {
  const BreakCase& c = GetParam();
  auto b = make_on("win32");
  publish(*b, {{"windows_installer", "https://release.test" + c.path}});
  download_from_fake(*b);
  b->_updating = true;
  b->_run_download_and_install();

  json d = b->update_download.get();
  EXPECT_EQ(d["status"], "error");
  EXPECT_NE(d["error"].get<std::string>().find(c.error_part), std::string::npos) << d.dump();
  EXPECT_FALSE(b->_updating);
  EXPECT_FALSE(exited);
  EXPECT_TRUE(sys->snapshot().empty()) << "nothing may be checked, started or run";
  auto lines = log_lines(*b);
  // The user sees the failure in two places, the record and the log; both must carry the same
  // text.
  EXPECT_EQ(lines.back().value("msg", ""),
            "Lỗi khi tự động cập nhật: " + d["error"].get<std::string>());
  EXPECT_EQ(lines.back().value("level", ""), "error");
  EXPECT_TRUE(fs::is_empty(root / "tmp")) << "the partial file and its folder are removed";
}

// The cases fail at three different points: in the middle of the body, at 500000 of 1048576 bytes;
// at the status, before there is a file worth keeping; and at a redirect that leaves https. The
// redirect's target is percent-encoded because it travels as a query value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadBreaks,
    ::testing::Values(
        BreakCase{"cut_half_way", fake::release_file_path("a.exe", 1 * MiB, true, 500000), ""},
        BreakCase{"not_found", "/downloads/vemto-studio/files-missing/a.exe", "HTTP 404"},
        BreakCase{"redirect_to_http",
                  "/downloads/vemto-studio/redirect?to=http%3A%2F%2F127.0.0.1%3A9%2Fa.exe",
                  "Redirect to a refused address"}),
    [](const auto& p) { return p.param.name; });

TEST_F(WorkerTest, RedirectToHttpsIsFollowed) {
  auto b = make_on("win32");
  // Nothing listens there: the hop is tried and fails to connect, it is not refused.
  const std::string to = "https%3A%2F%2F127.0.0.1%3A9%2Fa.exe";
  publish(*b,
          {{"windows_installer", "https://release.test/downloads/vemto-studio/redirect?to=" + to}});
  download_from_fake(*b);
  b->_updating = true;
  b->_run_download_and_install();
  json d = b->update_download.get();
  EXPECT_EQ(d["status"], "error");
  // The run has to fail either way, so the status proves little. What counts is that the message
  // is not the refusal, and that the request for the redirect did reach the fake once.
  EXPECT_EQ(d["error"].get<std::string>().find("refused address"), std::string::npos) << d;
  EXPECT_EQ(svc.count("GET", "/downloads/vemto-studio/redirect"), 1u);
}

TEST_F(WorkerTest, BreakThenRetryDownloadsAgainIntoANewFile) {
  auto b = make_on("win32");
  const std::string path = "/downloads/vemto-studio/files/r.exe";
  fake::FakeReply cut, whole;
  cut.generated_size = whole.generated_size = 400000;
  cut.cut_after = 200000;
  // The fake gives these replies in order: the first GET is cut at 200000 of 400000 bytes, the
  // second is complete.
  svc.script("GET", path, {cut, whole});
  publish(*b, {{"windows_installer", "https://release.test" + path}});
  download_from_fake(*b);

  ASSERT_EQ(b->start_auto_update(), (json{{"ok", true}}));
  // The second start has to wait for this, since a start is refused while a worker is still
  // running.
  wait_worker(*b);
  json d = b->update_download.get();
  EXPECT_EQ(d["status"], "error");
  EXPECT_FALSE(exited);
  EXPECT_TRUE(fs::is_empty(root / "tmp"));

  ASSERT_EQ(b->start_auto_update(), (json{{"ok", true}}));
  wait_worker(*b);
  EXPECT_TRUE(exited);
  d = b->update_download.get();
  EXPECT_EQ(d["status"], "installing");
  EXPECT_EQ(d["error"], "") << "a new run starts from a fresh record";
  EXPECT_EQ(d["downloaded_mb"], 0.4);
  auto calls = sys->snapshot();
  ASSERT_FALSE(calls.empty());
  // A retry that appended to the partial file would end up at 600000 bytes, and one that asked
  // only for the rest would hold 200000. Exactly 400000 means the file was fetched again from its
  // beginning.
  EXPECT_EQ(fs::file_size(calls[0].argv[0]), 400000u);
  EXPECT_EQ(svc.count("GET", path), 2u);
}

// ---- links and the https rule ---------------------------------------------------------

struct LinkCase {
  std::string name;
  std::string platform;
  json downloads;
  std::string fetched;  // "" when nothing may be fetched
  std::string error;    // "" when the download goes ahead
};

class LinkChoice : public WorkerTest, public ::testing::WithParamInterface<LinkCase> {};

// Covers the choice of link and the https rule together, because both are settled before the first
// request. Each case runs the whole worker, and the address found in the recorded request shows
// which link was taken.
TEST_P(LinkChoice, PicksTheLinkOrFailsBeforeAnyRequest) {
  const LinkCase& c = GetParam();
  auto b = make_on(c.platform);
  publish(*b, c.downloads);
  // Ten bytes are far less than a piece, so a case that goes ahead finishes without touching the
  // size figures. The same script is installed for the failing cases, so that a wrongly made
  // request would be recorded instead of going out to the network.
  script_download(*b, {10, {{0.5, 10}}, false});
  b->_updating = true;
  b->_run_download_and_install();
  auto reqs = fetches();
  if (c.fetched.empty()) {
    EXPECT_TRUE(reqs.empty());
  } else {
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].url, c.fetched);
  }
  json d = b->update_download.get();
  if (c.error.empty()) {
    EXPECT_EQ(d["status"], "installing") << d;
  } else {
    // The whole record is compared: a percentage or size other than zero would mean that the
    // download had begun.
    EXPECT_EQ(d, progress("error", 0, 0.0, 0.0, 0.0, c.error));
    EXPECT_FALSE(b->_updating);
  }
}

const std::string kPortable = "https://dl.example/portable.exe";

// The platform decides which links count. Windows takes the installer and falls back to the
// portable build; macOS looks at the disk image alone, so a portable build does not help it; Linux
// takes none, even when an image is offered. A link with another scheme than https fails with the
// address in the message, whereas having no link for the platform gives the general text.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkChoice,
    ::testing::Values(
        LinkCase{"windows_installer_first",
                 "win32",
                 {{"windows_installer", kExe}, {"windows_portable", kPortable}, {"mac_dmg", kDmg}},
                 kExe,
                 ""},
        LinkCase{"windows_portable_when_installer_absent",
                 "win32",
                 {{"windows_portable", kPortable}},
                 kPortable,
                 ""},
        LinkCase{"windows_portable_when_installer_empty",
                 "win32",
                 {{"windows_installer", ""}, {"windows_portable", kPortable}},
                 kPortable,
                 ""},
        LinkCase{"mac_uses_the_disk_image",
                 "darwin",
                 {{"windows_installer", kExe}, {"mac_dmg", kDmg}},
                 kDmg,
                 ""},
        LinkCase{"mac_with_only_portable_fails",
                 "darwin",
                 {{"windows_portable", kPortable}},
                 "",
                 kNoLink},
        LinkCase{"windows_without_links_fails", "win32", json::object(), "", kNoLink},
        LinkCase{"http_link_refused",
                 "win32",
                 {{"windows_installer", "http://dl.example/a.exe"}},
                 "",
                 "Link tải bản cập nhật không dùng https: http://dl.example/a.exe"},
        LinkCase{"other_scheme_refused",
                 "darwin",
                 {{"mac_dmg", "file:///tmp/a.dmg"}},
                 "",
                 "Link tải bản cập nhật không dùng https: file:///tmp/a.dmg"},
        // No release is made for this system and a disk image cannot be checked here.
        LinkCase{"linux_downloads_nothing", "linux", {{"mac_dmg", kDmg}}, "", kNoLink}),
    [](const auto& p) { return p.param.name; });

// URL schemes ignore letter case, so a plain comparison with the lower-case prefix would wrongly
// refuse this link.
TEST_F(WorkerTest, HttpsSchemeInAnyLetterCaseIsAccepted) {
  auto b = make_on("win32");
  publish(*b, {{"windows_installer", "HTTPS://dl.example/a.exe"}});
  script_download(*b, {10, {{0.5, 10}}, false});
  b->_updating = true;
  b->_run_download_and_install();
  EXPECT_EQ(b->update_download.get()["status"], "installing");
}

// ---- signature gate --------------------------------------------------------------------

TEST_F(WorkerTest, FailedSignatureStartsNothing) {
  // Both links are published in both rounds, so each platform picks its own file. The verdict is
  // set after make_on(), and the count of one call below relies on the recorder being empty at the
  // start of a round.
  for (const std::string platform : {"win32", "darwin"}) {
    SCOPED_TRACE(platform);
    auto b = make_on(platform);
    sys->verdict = "chữ ký không hợp lệ";
    publish(*b, {{"windows_installer", kExe}, {"mac_dmg", kDmg}});
    script_download(*b, {10, {{0.5, 10}}, false});
    b->_updating = true;
    b->_run_download_and_install();
    auto calls = sys->snapshot();
    // One call means that the check was made and nothing was started after it.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, "verify");
    // The percentage stays at 100 because the failure comes after the download was finished,
    // unlike a refused link, which leaves it at 0. The sizes are 0.0 because ten bytes round to
    // nothing.
    EXPECT_EQ(b->update_download.get(),
              progress("error", 100, 0.0, 0.0, 0.0, "chữ ký không hợp lệ"));
    EXPECT_FALSE(exited);
    EXPECT_FALSE(b->_updating);
  }
}

TEST_F(WorkerTest, SystemSignatureCheckFailsHere) {
  auto b = make_on("darwin");
  // Without a check of its own in the seams, the worker uses that of the system the tests run on,
  // which is not recorded. The empty snapshot below therefore says that nothing was started, not
  // that nothing was checked.
  b->update_seams->signature = nullptr;  // this system's own
  publish(*b, {{"mac_dmg", kDmg}});
  script_download(*b, {10, {{0.5, 10}}, false});
  b->_updating = true;
  b->_run_download_and_install();
  EXPECT_TRUE(sys->snapshot().empty());
  json d = b->update_download.get();
  EXPECT_EQ(d["status"], "error");
  // The wording depends on the system, so it is enough that there is some reason to show.
  EXPECT_FALSE(d["error"].get<std::string>().empty());
}

// ---- installation steps ----------------------------------------------------------------

TEST_F(WorkerTest, WindowsStartsTheInstallerThenEnds) {
  struct Row {
    std::string name;
    int failing_starts;
    // 3 stands for a start with the three silent-install switches, 0 for the file started bare.
    std::vector<int> start_arg_counts;  // arguments of each start, in order
    bool ends;
  };
  // With one failing start, the silent start is refused and the bare one succeeds, so the run
  // still ends the program. With two, both are refused and the program stays open with an error.
  // There is no third attempt.
  const std::vector<Row> rows = {{"installer_starts", 0, {3}, true},
                                 {"plain_retry_after_a_failed_start", 1, {3, 0}, true},
                                 {"both_starts_fail", 2, {3, 0}, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // These belong to the fixture and outlive a round. Left alone, the exit of the second row
    // would make the third look as if the program had ended.
    exited = false;
    sleeps.clear();
    auto b = make_on("win32");
    sys->fail_starts = r.failing_starts;
    publish(*b, {{"windows_installer", kExe}});
    script_download(*b, {10, {{0.5, 10}}, false});
    b->_updating = true;
    b->_run_download_and_install();

    auto calls = sys->snapshot();
    // One more than the starts, for the signature check in front of them.
    ASSERT_EQ(calls.size(), 1 + r.start_arg_counts.size());
    const std::string file = calls[0].argv[0];
    EXPECT_EQ(calls[0].kind, "verify");
    for (std::size_t i = 0; i < r.start_arg_counts.size(); ++i) {
      EXPECT_EQ(calls[i + 1].kind, "start");
      Argv expected = {file};
      if (r.start_arg_counts[i] == 3)
        expected = {file, "/SILENT", "/CLOSEAPPLICATIONS", "/RESTARTAPPLICATIONS"};
      EXPECT_EQ(calls[i + 1].argv, expected);
    }
    EXPECT_EQ(exited.load(), r.ends);
    // The first pause comes in each row, before the outcome of the starts is known. The exit pause
    // is expected only after a start that worked, as a failed run does not end the program.
    std::vector<Millis> want_sleeps = {fast.update_install_pause};
    if (r.ends) {
      want_sleeps.push_back(fast.update_exit_pause_windows);
      EXPECT_EQ(exit_code, 0);
      EXPECT_EQ(b->update_download.get()["status"], "installing");
    } else {
      json d = b->update_download.get();
      EXPECT_EQ(d["status"], "error");
      EXPECT_EQ(d["error"], "Không khởi chạy được bộ cài đặt: start refused");
      EXPECT_FALSE(b->_updating);
    }
    EXPECT_EQ(sleeps, want_sleeps);
  }
}

// One way through the macOS installation. The fields from attach_status to rsync_status set up
// what the tools and the disk answer; runs and installed say what the worker should make of it.
struct MacCase {
  std::string name;
  int attach_status;
  bool app_in_image;
  bool apps_writable;  // the applications folder exists and can be written
  int rsync_status;
  std::vector<std::string> runs;  // first argument after the tool: attach, rsync, detach
  bool installed;
};

class MacInstall : public WorkerTest, public ::testing::WithParamInterface<MacCase> {};

// Plays hdiutil and rsync through on_run and compares the complete list of commands, arguments and
// order included. Whatever goes wrong on the way, the run ends well: if the application cannot be
// copied, the image is opened for the user to install by hand, and the program still exits with 0.
TEST_P(MacInstall, CommandSequence) {
  const MacCase& c = GetParam();
  auto b = make_on("darwin");
  // The folder that cannot be written is played by one that does not exist.
  if (c.apps_writable) fs::create_directories(root / "Applications");
  std::string mount;
  sys->on_run = [&](const Argv& argv) {
    if (argv[0] == "hdiutil" && argv[1] == "attach") {
      // The arguments are hdiutil, attach, the image, -mountpoint and then the folder, so index 4
      // is the mount point. The worker makes up its name, which makes this the place to learn it.
      mount = argv[4];
      EXPECT_TRUE(fs::is_directory(mount)) << "the mount point exists before the attach";
      // Puts the application folder where a mounted image would show it, which is what the worker
      // looks for after the attach.
      if (c.app_in_image) fs::create_directories(fs::path(mount) / "Vemto Video.app");
      return c.attach_status;
    }
    if (argv[0] == "rsync") return c.rsync_status;
    return 0;
  };
  publish(*b, {{"mac_dmg", kDmg}});
  script_download(*b, {10, {{0.5, 10}}, false});
  b->_updating = true;
  // Counted before the run so that lines already in the log are left out of the comparison.
  const std::size_t before = log_lines(*b).size();
  b->_run_download_and_install();

  auto calls = sys->snapshot();
  // Even the shortest path has a check and a final open, so fewer than two calls means the run
  // broke off early.
  ASSERT_GE(calls.size(), 2u);
  const std::string file = calls[0].argv[0];
  EXPECT_EQ(calls[0].kind, "verify");
  EXPECT_EQ(fs::path(file).extension(), ".dmg");
  ASSERT_FALSE(mount.empty());
  EXPECT_EQ(fs::path(mount).parent_path(), fs::path(file).parent_path())
      << "the mount point lies in the run's private folder";
  EXPECT_EQ(fs::path(mount).filename().string().rfind("VemtoVideo_Mount_", 0), 0u);

  const std::string target = (root / "Applications" / "Vemto Video.app").string();
  std::vector<RecordingSystem::Call> want;
  want.push_back({"verify", {file}});
  for (const std::string& step : c.runs) {
    if (step == "attach")
      want.push_back(
          {"run", {"hdiutil", "attach", file, "-mountpoint", mount, "-nobrowse", "-quiet"}});
    // The slash after the source makes rsync copy the folder's content into the target; without it
    // a second Vemto Video.app would appear inside the first. --delete removes files that the new
    // release no longer has.
    if (step == "rsync")
      want.push_back({"run", {"rsync", "-a", "--delete", mount + "/Vemto Video.app/", target}});
    if (step == "detach") want.push_back({"run", {"hdiutil", "detach", mount, "-quiet"}});
  }
  // -n asks for a new instance, since the old one is still running at this moment. Without it,
  // open would just bring the running program to the front.
  want.push_back({"start", c.installed ? Argv{"open", "-n", target} : Argv{"open", file}});
  ASSERT_EQ(calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].kind, want[i].kind) << i;
    EXPECT_EQ(calls[i].argv, want[i].argv) << i;
  }
  EXPECT_FALSE(fs::exists(mount)) << "the mount point is removed in every case";

  auto lines = log_lines(*b);
  std::vector<std::string> added;
  for (std::size_t i = before; i < lines.size(); ++i)
    added.push_back(lines[i].value("level", "") + "|" + lines[i].value("msg", ""));
  // Three lines in every case: a failed attach or copy adds none of its own, and the last line
  // alone tells which way the run went.
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], "info|Đang tải bản cập nhật từ " + kDmg + "...");
  EXPECT_EQ(added[1], "success|Tải bản cập nhật hoàn tất! Đang khởi chạy nâng cấp...");
  EXPECT_EQ(added[2], c.installed
                          ? "success|Đã cập nhật tự động thành công. Đang mở phiên bản mới..."
                          : "info|Mở file cài đặt DMG mới...");
  EXPECT_TRUE(exited);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(sleeps, (std::vector<Millis>{fast.update_install_pause, fast.update_exit_pause_mac}));
  EXPECT_TRUE(fs::exists(file)) << "the verified image stays for the user";
}

// Detach follows whenever the attach worked, even after rsync ended with 23, and is left out when
// there was nothing to detach. An absent application or an unwritable folder is noticed before
// rsync, so no copy is begun. After a failed copy the image is opened, not the target, which may
// be half written.
INSTANTIATE_TEST_SUITE_P(
    Cases, MacInstall,
    ::testing::Values(
        MacCase{"copied_and_reopened", 0, true, true, 0, {"attach", "rsync", "detach"}, true},
        MacCase{"attach_fails", 1, true, true, 0, {"attach"}, false},
        MacCase{"no_application_in_image", 0, false, true, 0, {"attach", "detach"}, false},
        MacCase{"applications_not_writable", 0, true, false, 0, {"attach", "detach"}, false},
        MacCase{"rsync_fails_half_way", 0, true, true, 23, {"attach", "rsync", "detach"}, false}),
    [](const auto& p) { return p.param.name; });

// Each tool fails, so the attach leads to the fallback of opening the image, and that open is
// refused as well. Nothing is left to try after it, so here the run does end in an error and the
// program stays open.
TEST_F(WorkerTest, MacOpenFailureFailsTheRun) {
  auto b = make_on("darwin");
  sys->fail_starts = 1;
  sys->on_run = [](const Argv&) { return 1; };
  publish(*b, {{"mac_dmg", kDmg}});
  script_download(*b, {10, {{0.5, 10}}, false});
  b->_updating = true;
  b->_run_download_and_install();
  json d = b->update_download.get();
  EXPECT_EQ(d["status"], "error");
  EXPECT_EQ(d["error"], "Không mở được bản cập nhật: start refused");
  EXPECT_FALSE(exited);
}

// ---- start_auto_update -----------------------------------------------------------------

TEST_F(WorkerTest, RefusalsBeforeAnyNewerRelease) {
  auto b = make_on("win32");
  const json none = {{"ok", false}, {"error", "Không có bản cập nhật mới nào."}};
  EXPECT_EQ(b->start_auto_update(), none);
  // A release equal to the running version is known but not newer, and must give the same refusal
  // as no release at all.
  b->update_info.set(make_update_info({{"version", "2.5.0"}}, "2.5.0", true));
  EXPECT_EQ(b->start_auto_update(), none);
  EXPECT_FALSE(b->_updating);
  EXPECT_TRUE(fetches().empty());
}

// Keeps the first worker inside its download while other threads try to start a second one. The
// functions given to the backend refer to this test's local variables, so the worker has to end
// before the test returns; the checks in between are EXPECT, as an ASSERT would leave early.
TEST_F(WorkerTest, SecondStartWhileOneRuns) {
  auto b = make_on("win32");
  publish(*b, {{"windows_installer", kExe}});
  Event release;
  std::atomic<int> calls{0};
  b->update_seams->fetch = [&](const HttpRequest&, const HttpStream&) {
    ++calls;
    // The limit keeps a broken test from hanging for ever; normally release.set() ends the wait
    // much sooner.
    release.wait_for(Millis(10000));
    HttpResponse r;
    // A failed connection ends the run at once, with no installation to play.
    r.error = TransportError::Connect;
    r.error_message = "down";
    return r;
  };
  const json busy = {{"ok", false}, {"error", "Đang trong tiến trình tải bản cập nhật..."}};
  EXPECT_EQ(b->start_auto_update(), (json{{"ok", true}}));
  std::vector<std::thread> racers;
  std::atomic<int> accepted{0};
  for (int i = 0; i < 4; ++i)
    racers.emplace_back([&] {
      if (b->start_auto_update() == json{{"ok", true}}) ++accepted;
    });
  for (auto& t : racers) t.join();
  // The first start had already claimed the run before it returned, so none of the four may get
  // in, however they are scheduled.
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(b->start_auto_update(), busy);
  release.set();
  wait_worker(*b);
  // Read after the worker has ended: the refused starts must not have led to a download later on
  // either.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b->update_download.get()["status"], "error");
}

TEST_F(WorkerTest, LinuxEndsAtOnceInError) {
  auto b = make_on("linux");
  // The release comes through the real check against the fake instead of being set directly, so
  // the test also covers what that check makes of it on Linux.
  svc.answer(
      "GET", fake::kReleaseRecordPath,
      fake::FakeReply::json(200, {{"version", "2.6.0"}, {"downloads", {{"mac_dmg", kDmg}}}}));
  ASSERT_TRUE(b->check_for_updates()["ok"].get<bool>());
  json info = b->update_info.get();
  EXPECT_TRUE(info["available"].get<bool>());
  // The update is announced but not forced, as Linux has no download that could satisfy it.
  EXPECT_FALSE(info["forced"].get<bool>());
  script_download(*b, {10, {{0.5, 10}}, false});
  EXPECT_EQ(b->start_auto_update(), (json{{"ok", true}}));
  wait_worker(*b);
  EXPECT_EQ(b->update_download.get(), progress("error", 0, 0.0, 0.0, 0.0, kNoLink));
  EXPECT_TRUE(fetches().empty());
  EXPECT_TRUE(sys->snapshot().empty());
  EXPECT_FALSE(exited);
  EXPECT_EQ(log_lines(*b).back().value("msg", ""), "Lỗi khi tự động cập nhật: " + kNoLink);
  // The retry answers the same way.
  EXPECT_EQ(b->start_auto_update(), (json{{"ok", true}}));
  // That the retry was accepted shows that the failed run had cleared _updating.
  wait_worker(*b);
  EXPECT_EQ(b->update_download.get()["status"], "error");
}

// ---- snapshots while the worker writes ---------------------------------------------------

TEST_F(WorkerTest, SnapshotsReadTheRecordWhole) {
  auto b = make_on("win32");
  publish(*b, {{"windows_installer", kExe}});
  constexpr int kPieces = 160;
  std::vector<Delivery> deliveries;
  for (int i = 0; i < kPieces; ++i) deliveries.push_back({0.5 + i * 0.01, 131072});
  // 160 pieces of 131072 bytes are 20 MiB. The break at the end keeps the run from going on to an
  // installation.
  script_download(*b, {std::uint64_t(kPieces) * 131072, deliveries, true});

  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, seen{0};
  std::string first_torn;
  std::mutex torn_mu;
  // Half way, the download waits until a reader has seen it running, so the readers check
  // records while the worker writes them, however the threads are scheduled.
  const UpdateFetch scripted = b->update_seams->fetch;
  b->update_seams->fetch = [&](const HttpRequest& req, const HttpStream& stream) {
    // A copy keeps the head callback as it was, so only the handling of chunks gets the extra
    // wait.
    HttpStream paused = stream;
    paused.on_chunk = [&, pieces = 0](std::string_view chunk) mutable {
      // The script passes one whole piece per call, so this is reached at piece 80 of 160. If no
      // reader turns up, the wait gives up after ten seconds and the check on seen reports it.
      if (++pieces == kPieces / 2) eventually([&] { return seen > 0; });
      return stream.on_chunk(chunk);
    };
    return scripted(req, paused);
  };
  auto reader = [&] {
    while (!done) {
      json s = b->poll_state();
      json d = s["update_download"];
      // Other states are skipped, because a record from before or after the download need not
      // match a number of pieces.
      if (d["status"] != "downloading") continue;
      ++seen;
      // Every record the worker writes has k whole pieces: its percent and size agree.
      const double mb = d["downloaded_mb"].get<double>();
      const auto percent = d["percent"].get<std::int64_t>();
      bool matches = false;
      // Looks for a k that explains both figures. 79 pieces are 9.875 MiB, shown as 9.9, at 49
      // percent; 80 are 10.0 at 50. A record with 9.9 and 50 fits no k and counts as torn. k
      // starts at 0, for a record read before the first piece. The 0.01 s affects only the speed,
      // which is not compared.
      for (int k = 0; k <= kPieces && !matches; ++k)
        matches = download_progress(std::uint64_t(k) * 131072, std::uint64_t(kPieces) * 131072,
                                    0.01)["downloaded_mb"] == mb &&
                  (k * 100) / kPieces == percent;
      if (!matches) {
        ++torn;
        // Both readers may find a torn record at once; the first one is kept for the failure
        // message, which is built after they have been joined and so needs no lock.
        std::lock_guard<std::mutex> g(torn_mu);
        if (first_torn.empty()) first_torn = d.dump();
      }
    }
  };
  std::thread r1(reader), r2(reader);
  b->_updating = true;
  b->_run_download_and_install();
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  r1.join();
  r2.join();
  EXPECT_GT(seen, 0) << "no snapshot was read while the download ran";
  EXPECT_EQ(torn, 0) << first_torn;
  EXPECT_EQ(b->update_download.get()["status"], "error");
}

}  // namespace
}  // namespace vemto::testing

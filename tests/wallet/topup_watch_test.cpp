// The top-up watch with shrunk waits, the top-up window through a recording starter,
// and opening addresses in the browser.
#include "backend/page_api.h"
#include "core/constants.h"
#include "tests/wallet/wallet_fixture.h"

namespace vemto {
namespace {

using fake::FakeReply;

// Each test here runs the real top-up watch of a backend against the fake service and judges it by
// the log and by the scripts pushed to a recording window. The base is the wallet record the
// backend holds when the watch starts, set through base(), while fake::set_wallet decides what
// later reads see. A test sets both, calls _start_watch_topup, then waits on watch_ended before it
// reads any result, because the watch runs on its own thread. The tests of open_web_topup and
// open_external read the starter's records instead, as no real process or browser is launched.
class TopupWatchTest : public WalletTest {
 protected:
  // The base SetUp comes first: it fills the folder and the short waits that start() hands to the
  // new backend.
  void SetUp() override {
    WalletTest::SetUp();
    start();
    b->window = &window;
  }
  // Several tests return while a watch is still running. Waiting here lets it reach its deadline
  // before the base TearDown destroys the backend it works on.
  void TearDown() override {
    if (b) {
      EXPECT_TRUE(watch_ended());
    }
    WalletTest::TearDown();
  }
  // Waits for both the flag and the thread count. The flag alone would not show that the thread
  // has left the backend.
  bool watch_ended() {
    return eventually([&] { return !b->topup_watching.load() && probe->threads.load() == 0; });
  }
  void base(double available) { b->wallet.set(good_wallet(available)); }
  // Keeps only lines that begin with the top-up message, so lines about failed reads do not
  // disturb the counts.
  std::vector<std::string> success_lines() {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind("success: 🎉", 0) == 0) out.push_back(l);
    return out;
  }

  // The backend holds a plain pointer to this window. TearDown resets the backend before the
  // fixture's members go away, so the pointer does not outlive its target.
  RecordingWindow window;
};

// The limit is exclusive: a rise of exactly 0.5 stays silent and 1.0 is reported. A fall, such as
// -300, is no top-up either.
TEST_F(TopupWatchTest, OnlyARiseOfMoreThanHalfADongIsATopup) {
  struct Case {
    double rise;
    std::string line;  // "" for none
    std::string push;
  };
  std::vector<Case> cases = {
      {0.5, "", ""},
      {0.0, "", ""},
      {-300.0, "", ""},
      {1.0, "success: 🎉 Nạp tiền thành công: +1đ · Số dư mới: 100.001đ",
       R"(window.onTopupSuccess && window.onTopupSuccess("1\u0111", "100.001\u0111"))"},
      {50000.0, "success: 🎉 Nạp tiền thành công: +50.000đ · Số dư mới: 150.000đ",
       R"(window.onTopupSuccess && window.onTopupSuccess("50.000\u0111", "150.000\u0111"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rise);
    {
      // All cases share one backend, so the log is emptied under its lock; otherwise the line of
      // one case would count in the next.
      std::lock_guard<std::mutex> g(b->_lock);
      b->logs.clear();
    }
    // A fresh window per case makes its script count start at zero. The fixture's window is put
    // back at the end of the round, before this one goes out of scope.
    RecordingWindow w;
    b->window = &w;
    // The record must hold the base before the watch starts, and the service must already answer
    // with the new balance, so that the first comparison sees the rise.
    base(100000);
    fake::set_wallet(svc, 100000 + c.rise);
    b->_start_watch_topup();
    ASSERT_TRUE(watch_ended());
    auto got = success_lines();
    if (c.line.empty()) {
      EXPECT_TRUE(got.empty()) << all_log_text();
      EXPECT_TRUE(w.scripts().empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], c.line);
      ASSERT_EQ(w.scripts().size(), 1u);
      EXPECT_EQ(w.scripts()[0], c.push);
    }
    b->window = &window;
  }
}

// With an unchanged balance only the deadline can end the watch, and nothing may reach the log on
// the way.
TEST_F(TopupWatchTest, WatchReadsQuietlyUntilTheDeadline) {
  base(1000);
  fake::set_wallet(svc, 1000);
  // Taken before the start, so the measured span covers the whole watch and cannot come out
  // shorter than its length.
  const auto started = std::chrono::steady_clock::now();
  b->_start_watch_topup();
  EXPECT_TRUE(b->topup_watching.load());
  ASSERT_TRUE(watch_ended());
  // However slow the machine, the watch ends no earlier than its length and reads again
  // after its first read.
  EXPECT_GE(std::chrono::steady_clock::now() - started, b->durations().topup_watch_length);
  EXPECT_TRUE(lines().empty()) << all_log_text();
  EXPECT_GE(probe->fetch_wallet_quiet_calls.load(), 2);
  // The total equals the quiet count, which proves that the watch made no loud read.
  EXPECT_EQ(probe->fetch_wallet_calls.load(), probe->fetch_wallet_quiet_calls.load());
}

// Without a base the watch cannot tell a top-up from a balance that was there all along, so even
// 900000 is not announced.
TEST_F(TopupWatchTest, MissingBaseThatNeverArrivesEndsSilently) {
  b->wallet.set(json{{"available", nullptr},
                     {"balance", nullptr},
                     {"spent", nullptr},
                     {"email", ""},
                     {"updated", ""},
                     {"error", ""}});
  // The start-up read fails; every later read shows a rise, which has nothing to compare to.
  svc.script("GET", "/api/wallet", {FakeReply::text(502, "")});
  fake::set_wallet(svc, 900000);
  b->_start_watch_topup();
  ASSERT_TRUE(watch_ended());
  EXPECT_TRUE(lines().empty()) << all_log_text();
  EXPECT_TRUE(window.scripts().empty());
  // More than two requests means that reading went on after the failed start-up read and did not
  // stop at the first answer.
  EXPECT_GT(svc.count("GET", "/api/wallet"), 2u);
}

// When the record has no amount, the first successful read at the start becomes the base: 7000
// here, so a later 10000 is a rise of 3000.
TEST_F(TopupWatchTest, MissingBaseIsReadOnceAtTheStart) {
  b->wallet.set(json{{"available", nullptr},
                     {"balance", nullptr},
                     {"spent", nullptr},
                     {"email", ""},
                     {"updated", ""},
                     {"error", ""}});
  fake::set_wallet(svc, 7000);
  // Long enough that the top-up, not the deadline, ends the watch even on a slow machine.
  b->durations().topup_watch_length = Millis(10000);
  b->_start_watch_topup();
  // The second request shows that the base read is over. Raising the balance earlier could make
  // 10000 the base, and no rise would be seen.
  ASSERT_TRUE(eventually([&] { return svc.count("GET", "/api/wallet") >= 2; }));
  fake::raise_wallet(svc, 3000);
  ASSERT_TRUE(watch_ended());
  ASSERT_EQ(success_lines().size(), 1u);
  EXPECT_EQ(success_lines()[0], "success: 🎉 Nạp tiền thành công: +3.000đ · Số dư mới: 10.000đ");
}

// Three kinds of failure come in a row: an empty 502, a dropped connection and a refused key. None
// ends the watch or touches its base, so the fourth read still finds 6000 - 1000 = 5000.
TEST_F(TopupWatchTest, FailedReadsAreSkippedAndTheWatchGoesOn) {
  base(1000);
  b->durations().topup_watch_length = Millis(10000);
  FakeReply hang;
  hang.hang_up = true;
  svc.script("GET", "/api/wallet", {FakeReply::text(502, ""), hang, FakeReply::error(401, "x")});
  fake::set_wallet(svc, 6000);
  b->_start_watch_topup();
  ASSERT_TRUE(watch_ended());
  ASSERT_EQ(success_lines().size(), 1u);
  EXPECT_EQ(success_lines()[0], "success: 🎉 Nạp tiền thành công: +5.000đ · Số dư mới: 6.000đ");
}

// Starting is idempotent while a watch runs: later calls add no thread and do not replace the
// base.
TEST_F(TopupWatchTest, SecondStartKeepsTheFirstWatchAndItsBase) {
  b->durations().topup_watch_length = Millis(10000);
  b->durations().topup_watch_interval = Millis(30);
  base(1000);
  fake::set_wallet(svc, 1000);
  std::vector<std::thread> starters;
  // Six threads race to start, so the check for a running watch and the start itself must act as
  // one step; otherwise the count below would exceed 1.
  for (int i = 0; i < 6; ++i) starters.emplace_back([&] { b->_start_watch_topup(); });
  for (auto& t : starters) t.join();
  EXPECT_EQ(probe->threads.load(), 1);
  // Changes the record under the running watch. If the second start took over this 5000, the later
  // 2000 would look like a fall and nothing would be logged.
  base(5000);
  b->_start_watch_topup();
  EXPECT_EQ(probe->threads.load(), 1);
  // Measured from the first base of 1000, this is the rise of 1.000đ expected below.
  fake::set_wallet(svc, 2000);
  ASSERT_TRUE(watch_ended());
  ASSERT_EQ(success_lines().size(), 1u);
  EXPECT_EQ(success_lines()[0], "success: 🎉 Nạp tiền thành công: +1.000đ · Số dư mới: 2.000đ");
  // Once it ended, a new watch can start.
  b->durations().topup_watch_length = Millis(50);
  // The balance no longer changes, so this watch runs out at its 50 ms deadline, which TearDown
  // waits for.
  b->_start_watch_topup();
  EXPECT_TRUE(b->topup_watching.load());
}

// A null window drops only the push; the log line still appears. The fixture's own window must
// stay empty because the backend no longer points to it.
TEST_F(TopupWatchTest, WithoutAWindowTheTopupIsOnlyLogged) {
  b->window = nullptr;
  base(1000);
  fake::set_wallet(svc, 3000);
  b->_start_watch_topup();
  ASSERT_TRUE(watch_ended());
  EXPECT_EQ(success_lines().size(), 1u);
  EXPECT_TRUE(window.scripts().empty());
}

// ---- top-up window ----------------------------------------------------------------------

TEST_F(TopupWatchTest, WebTopupStartsTheProgramInChildWindowModeWithItsOwnStorage) {
  // Goes through the page's dispatcher by name with an empty argument list, so the registration of
  // the operation is tested as well.
  json r = call_page_operation(*b, "open_web_topup", json::array());
  EXPECT_EQ(r.dump(), json({{"ok", true}}).dump());
  ASSERT_EQ(starter->starts.size(), 1u);
  // The program starts itself again: /proc/self/exe resolves to the running binary, here the test
  // program. The address and the storage folder follow the --webview switch in that order.
  const std::vector<std::string> expected = {
      std::filesystem::read_symlink("/proc/self/exe").string(), "--webview",
      svc.url() + "/dashboard/topup", WEBVIEW_STORE + "-topup"};
  EXPECT_EQ(starter->starts[0], expected);
  EXPECT_NE(b->topup_store_dir(), WEBVIEW_STORE);
  // The storage folder is a sibling of the main one, not a folder inside it.
  EXPECT_EQ(std::filesystem::path(b->topup_store_dir()).parent_path(),
            std::filesystem::path(WEBVIEW_STORE).parent_path());
  EXPECT_TRUE(b->topup_watching.load());
  EXPECT_TRUE(starter->opened.empty());
}

// While the child lives, a second call answers ok but starts neither a window nor a watch, even
// though the first watch has already ended.
TEST_F(TopupWatchTest, WebTopupWhileTheWindowRunsChangesNothing) {
  b->open_web_topup();
  ASSERT_TRUE(watch_ended());  // the first watch ran out; the window is still open
  EXPECT_EQ(b->open_web_topup().dump(), json({{"ok", true}}).dump());
  EXPECT_EQ(starter->starts.size(), 1u);
  EXPECT_FALSE(b->topup_watching.load());

  // The backend holds the same child object, so setting its flag is enough for the next call to
  // see the window as gone and start both again.
  starter->last->ended = true;  // the user closed the window
  b->open_web_topup();
  EXPECT_EQ(starter->starts.size(), 2u);
  EXPECT_TRUE(b->topup_watching.load());
}

// All six calls must agree on one child, so looking for a live window and starting one cannot be
// interleaved. The list is read only after the joins.
TEST_F(TopupWatchTest, ConcurrentWebTopupsStartOneWindow) {
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { b->open_web_topup(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(starter->starts.size(), 1u);
}

// A failed start is not an error for the page: the same address opens in the browser and the watch
// still runs. No child is kept, so topup_proc stays null.
TEST_F(TopupWatchTest, WebTopupFallsBackToTheBrowserWhenTheWindowCannotStart) {
  starter->fail_start = true;
  EXPECT_EQ(b->open_web_topup().dump(), json({{"ok", true}}).dump());
  EXPECT_EQ(starter->opened, std::vector<std::string>{svc.url() + "/dashboard/topup"});
  EXPECT_TRUE(b->topup_watching.load());
  EXPECT_EQ(b->topup_proc.get(), nullptr);
}

// Only when both ways fail does the call throw. The recorder notes an attempt before it answers,
// hence the one entry in opened.
TEST_F(TopupWatchTest, WebTopupFailsWhenTheBrowserFailsToo) {
  starter->fail_start = true;
  starter->open_error = "xdg-open: No such file or directory";
  EXPECT_THROW(b->open_web_topup(), std::runtime_error);
  EXPECT_EQ(starter->opened.size(), 1u);
}

TEST_F(TopupWatchTest, OpenExternalOpensOnlyWebAddresses) {
  struct Case {
    json url;
    bool opened;
  };
  // Only http and https pass, and the scheme is compared without regard to case. Paths, switches,
  // other schemes and null are turned down.
  std::vector<Case> cases = {{"https://vemto.example/help", true},
                             {"HTTP://vemto.example/", true},
                             {"file:///etc/passwd", false},
                             {"/usr/bin/xterm", false},
                             {"--help", false},
                             {"javascript:alert(1)", false},
                             {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.dump());
    starter->opened.clear();
    // A refused address gives ok false without an exception and never reaches the starter. An
    // accepted address that cannot be opened throws, as shown after the loop.
    json r = b->open_external(c.url);
    EXPECT_EQ(r["ok"], c.opened);
    if (c.opened)
      EXPECT_EQ(starter->opened, std::vector<std::string>{c.url.get<std::string>()});
    else
      EXPECT_TRUE(starter->opened.empty());
  }
  starter->open_error = "no opener";
  EXPECT_THROW(b->open_external("https://vemto.example/"), std::runtime_error);
  // The page cannot reach this method by name as an operation.
  EXPECT_FALSE(is_page_operation("open_external"));
}

}  // namespace
}  // namespace vemto

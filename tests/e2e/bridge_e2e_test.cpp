// The script bridge and the window over the life of the program: minutes of calls at
// many times the page's own rate, records of megabytes, messages nested far too deep,
// a page that tries to leave for a blank document, and a web process that dies.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kTitle = "Vemto Video Studio 2.5.0";

// Long enough for faults that take minutes to show (a reply built in the wrong
// context took one to three); short enough for every CI run.
constexpr auto kSoak = std::chrono::seconds(130);
constexpr auto kSoakCheck = std::chrono::seconds(5);

// The page of the studio with its bridge, on the studio's own address: an address and
// the bridge's ready flag, or an empty text.
const char kReady[] =
    "/^http:\\/\\/127\\.0\\.0\\.1:\\d+\\/$/.test(location.href) && window.studio &&"
    " window.studio.ready === true ? location.href : ''";

const std::string kLog = kArtifacts + "/bridge.log";
const std::string kRefused = "vemto-studio: navigation away from the studio refused";
const std::string kEnded = "vemto-studio: the page's web process ended";

// How often the studio's log holds line.
size_t log_count(const std::string& line) {
  const std::string log = read_file(kLog);
  size_t n = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size()))
    ++n;
  return n;
}

// Waits until the studio's log holds line more than `seen` times.
bool log_grows(const std::string& line, size_t seen, std::chrono::milliseconds deadline) {
  for (const auto until = Clock::now() + deadline; Clock::now() < until;) {
    if (log_count(line) > seen) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return log_count(line) > seen;
}

// One studio for the suite, in the order written; the last test kills its web process.
class BridgeSoak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new fake::FakeService();
    home_ = new ScratchHome();
    inspector_port_ = free_port();
    proc_ = new StudioProcess(kStudioExe, {}, home_->env(svc_->url(), inspector_port_), kLog);
    if (auto w = wait_for_window(kTitle, kWaits.window)) window_ = w->id;
    address_ = connect_page(kWaits.page);
  }
  static void TearDownTestSuite() {
    if (window_ && proc_->running()) request_close(window_);
    proc_->wait_exit(kWaits.exit);
    page_.reset();
    delete proc_;
    delete home_;
    delete svc_;
  }
  void SetUp() override {
    ASSERT_NE(window_, 0u) << "no studio window (see " << kArtifacts << "/bridge.log)";
    ASSERT_FALSE(address_.empty()) << "the page never came up with its bridge";
  }

  // (Re)connects to the page until it shows the studio's address with the bridge;
  // that address, or empty when the time ran out.
  static std::string connect_page(std::chrono::milliseconds deadline) {
    const auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
      page_ = Inspector::connect(inspector_port_, "http://127.0.0.1:", std::chrono::seconds(10));
      while (page_ && Clock::now() < until) {
        const auto e = page_->evaluate(kReady, std::chrono::seconds(10));
        if (!e.ok) break;  // a target that went away or never answers: list them again
        if (e.value.is_string() && !e.value.get<std::string>().empty())
          return e.value.get<std::string>();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return "";
  }

  // The bridge answers a snapshot with the program's name in it.
  static Evaluation answers() {
    return page_->evaluate_await(
        "window.studio.api.get_init_state().then(function (d) { return d.app_name; })");
  }

  static inline fake::FakeService* svc_ = nullptr;
  static inline ScratchHome* home_ = nullptr;
  static inline StudioProcess* proc_ = nullptr;
  static inline std::unique_ptr<Inspector> page_;
  static inline int inspector_port_ = 0;
  static inline unsigned long window_ = 0;
  static inline std::string address_;
};

TEST_F(BridgeSoak, MinutesOfCallsAtTenASecondBesideThePagesOwnPoll) {
  // The page's 2-second poll keeps running; ten more calls a second go beside it.
  ASSERT_TRUE(page_
                  ->evaluate(R"JS((() => {
    const api = window.studio.api;
    const s = window.__soak = {sent: 0, answered: 0, failed: 0, errors: []};
    const mix = [() => api.poll_state(), () => api.get_init_state(),
                 () => api.save_config({active_tab: 'video'})];
    s.timer = setInterval(() => {
      const call = mix[s.sent % mix.length];
      s.sent++;
      call().then(() => { s.answered++; }, (e) => {
        s.failed++;
        if (s.errors.length < 5) s.errors.push(String(e && e.message));
      });
    }, 100);
    return true;
  })())JS")
                  .ok);
  long last = -1;
  for (auto until = Clock::now() + kSoak; Clock::now() < until;) {
    std::this_thread::sleep_for(kSoakCheck);
    ASSERT_TRUE(proc_->running()) << "the studio died after " << last << " answered calls, status "
                                  << proc_->wait_exit({}).value_or(-1);
    const auto answered = page_->evaluate("window.__soak.answered");
    ASSERT_TRUE(answered.ok) << answered.error;
    ASSERT_GT(answered.value.get<long>(), last)
        << "no call answered in " << kSoakCheck.count() << " s";
    last = answered.value.get<long>();
  }
  ASSERT_TRUE(page_->evaluate("clearInterval(window.__soak.timer); true").ok);
  const auto settled =
      page_->wait_for("window.__soak.answered + window.__soak.failed === window.__soak.sent", true,
                      std::chrono::seconds(30));
  EXPECT_EQ(settled.value, true) << "calls left unanswered";
  const auto soak = page_->evaluate(
      "({sent: window.__soak.sent, failed: window.__soak.failed,"
      " errors: window.__soak.errors})");
  ASSERT_TRUE(soak.ok) << soak.error;
  std::printf("soak: %s\n", soak.value.dump().c_str());
  EXPECT_EQ(soak.value["failed"], 0) << soak.value.dump();
  EXPECT_GT(soak.value["sent"].get<long>(), 600);  // the calls really went at about 10/s
  EXPECT_TRUE(proc_->running());
  const auto alive = answers();
  EXPECT_TRUE(alive.ok) << alive.error;
  EXPECT_EQ(alive.value, "Vemto Video Studio");
}

TEST_F(BridgeSoak, ATwoMegabytePromptIsSavedAndReadBack) {
  const auto r = page_->evaluate_await(R"JS((() => {
    const piece = 'Một chú mèo đi dạo trên bãi biển lúc hoàng hôn "quote" \\ </script> ✓ ';
    let prompt = '';
    while (prompt.length < 2 * 1024 * 1024) prompt += piece;
    const api = window.studio.api;
    return api.save_config({prompt: prompt}).then(() => api.get_init_state()).then((d) => ({
      length: prompt.length, back: d.config.prompt.length, same: d.config.prompt === prompt}));
  })())JS",
                                       std::chrono::seconds(60));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["same"], true) << r.value.dump();
  EXPECT_GE(r.value["length"].get<long>(), 2 * 1024 * 1024);
  // The next start must not carry megabytes of prompt into the page's form for nothing.
  ASSERT_TRUE(page_->evaluate_await("window.studio.api.save_config({prompt: ''})").ok);
}

TEST_F(BridgeSoak, MessagesNestedTooDeepAreRefusedAndTheProgramLives) {
  // Each way gives a message nested far too deep: through the page's bridge (a real
  // list of lists), and straight to the message handler as a value and as JSON text.
  struct Case {
    const char* name;
    const char* send;      // an expression giving a promise; `deep(n)` builds a list n deep
    const char* rejected;  // how the rejection's message starts; null: any outcome
  };
  const std::vector<Case> cases = {
      // The page's own JSON writer may give up first; either way the promise rejects.
      {"bridge, 100000 deep", "window.studio.api.save_config(deep(100000))", ""},
      // A depth the page's writer manages reaches the studio's reader, which refuses it.
      {"bridge, 5000 deep", "window.studio.api.save_config(deep(5000))", "refused"},
      // WebKit may drop a value it cannot carry, and the promise never settles.
      {"handler, a value 100000 deep",
       "window.webkit.messageHandlers.studio.postMessage(deep(100000))", nullptr},
      {"handler, JSON text 100000 deep",
       "window.webkit.messageHandlers.studio.postMessage('{\"op\":\"save_config\",\"args\":[' + "
       "'['.repeat(100000) + ']'.repeat(100000) + ']}')",
       "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = page_->evaluate_await(
        std::string("(() => { const deep = (n) => { let a = []; for (let i = 0; i < n; i++) a = "
                    "[a]; return a; };"
                    " try { return Promise.race([") +
            c.send +
            ".then(() => 'answered', (e) => 'rejected: ' + (e && e.message)),"
            " new Promise((r) => setTimeout(() => r('unsettled'), 10000))]); }"
            " catch (e) { return 'threw: ' + e; } })()",
        std::chrono::seconds(30));
    ASSERT_TRUE(proc_->running()) << "the studio died, status "
                                  << proc_->wait_exit({}).value_or(-1);
    ASSERT_TRUE(r.ok) << r.error;
    if (c.rejected)
      EXPECT_EQ(r.value.get<std::string>().rfind(std::string("rejected: ") + c.rejected, 0), 0u)
          << r.value;
    else
      EXPECT_NE(r.value, "answered");
    const auto alive = answers();
    ASSERT_TRUE(alive.ok) << alive.error;
  }
}

TEST_F(BridgeSoak, StaysOnItsAddressWhenThePageGoesToABlankDocument) {
  for (const char* target : {"about:blank", "about:srcdoc"}) {
    SCOPED_TRACE(target);
    const size_t refused = log_count(kRefused);
    ASSERT_TRUE(
        page_->evaluate(std::string("window.__stay = 1; location.href = '") + target + "'; true")
            .ok);
    // The window's own word that it turned the navigation down, then the page as it was.
    EXPECT_TRUE(log_grows(kRefused, refused, kWaits.page)) << "no refusal in " << kLog;
    const auto now = page_->evaluate("location.href + ' ' + window.__stay");
    ASSERT_TRUE(now.ok) << now.error;
    EXPECT_EQ(now.value, address_ + " 1");
    const auto alive = answers();
    EXPECT_TRUE(alive.ok) << alive.error;
  }
}

TEST_F(BridgeSoak, ThePageComesBackWhenItsWebProcessIsKilled) {
  const auto children = child_processes(proc_->pid(), "WebKitWebProces");
  ASSERT_EQ(children.size(), 1u) << "expected the one web process of the studio's view";
  const size_t ended = log_count(kEnded);
  ASSERT_EQ(::kill(children.front(), SIGKILL), 0);
  page_.reset();
  // The window sees the loss and loads the page again before the page can come back.
  EXPECT_TRUE(log_grows(kEnded, ended, kWaits.page)) << "no word of the loss in " << kLog;
  // The reload gets a second before the inspector attaches again: attaching at once left
  // the page unloaded in one run on a loaded machine.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::string back = connect_page(kWaits.page);
  EXPECT_EQ(back, address_) << "the page never came back";
  ASSERT_TRUE(proc_->running());
  ASSERT_TRUE(page_);
  const auto alive = answers();
  EXPECT_TRUE(alive.ok) << alive.error;
  EXPECT_EQ(alive.value, "Vemto Video Studio");
  const auto fresh = child_processes(proc_->pid(), "WebKitWebProces");
  EXPECT_EQ(fresh.size(), 1u);
  if (!fresh.empty()) {
    EXPECT_NE(fresh.front(), children.front());
  }
}

}  // namespace
}  // namespace vemto::e2e

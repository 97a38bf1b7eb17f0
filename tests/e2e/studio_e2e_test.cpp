// The real studio end to end: started against the fake service, its page driven
// through WebKit's remote inspector, its window read from the X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/studio_session.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

// One studio for the whole suite: starting WebKit is the slow part. The tests run in
// the order written; the last one closes the window.
class Studio : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new fake::FakeService();
    home_ = new ScratchHome();
    session_ =
        new StudioSession(*home_, svc_->url(), "studio", {{"VEMTO_TEST_PUSH_ON_SIGUSR1", "1"}});
    if (session_->failure().empty()) {
      // Wait for the page's own address: the view starts on about:blank.
      for (auto until = std::chrono::steady_clock::now() + kWaits.page;
           std::chrono::steady_clock::now() < until;) {
        const auto e = session_->page().evaluate(
            "/^http:\\/\\/127\\.0\\.0\\.1:\\d+\\/$/.test(location.href) && window.studio &&"
            " window.studio.ready === true ? location.href : ''");
        if (e.ok && e.value.is_string() && !e.value.get<std::string>().empty()) {
          address_ = e.value.get<std::string>();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  static void TearDownTestSuite() {
    delete session_;
    delete home_;
    delete svc_;
  }
  void SetUp() override {
    ASSERT_EQ(session_->failure(), "");
    ASSERT_FALSE(address_.empty()) << "the studio's address never came up with the bridge";
  }

  static inline fake::FakeService* svc_ = nullptr;
  static inline ScratchHome* home_ = nullptr;
  static inline StudioSession* session_ = nullptr;
  static inline std::string address_;
};

TEST_F(Studio, ShowsItsOwnAddressWithTheBridgeReady) {
  EXPECT_NE(address_, svc_->url() + "/");
  EXPECT_EQ(session_->page().evaluate("typeof window.studio.api.get_init_state").value, "function");
  EXPECT_EQ(session_->page().evaluate("typeof window.studio.api.poll_state").value, "function");
  EXPECT_TRUE(fs::is_directory(home_->data_folder() + "/webview"));
}

TEST_F(Studio, WindowHasTheProgramsTitleAndSize) {
  const XWindowInfo& shown = session_->shown_window();
  EXPECT_EQ(shown.title, kStudioWindowTitle);
  EXPECT_EQ(shown.width, 1340);
  EXPECT_EQ(shown.height, 900);
  // The page's own title does not replace the window's.
  const auto now = wait_for_window(kStudioWindowTitle, std::chrono::milliseconds(0));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, session_->window());
}

TEST_F(Studio, GetInitStateAnswersOverTheBridge) {
  const auto keys = session_->page().evaluate_await(
      "window.studio.api.get_init_state().then(function (d) {"
      " return {keys: Object.keys(d), name: d.app_name, version: d.app_version}; })");
  ASSERT_TRUE(keys.ok) << keys.error;
  EXPECT_EQ(keys.value["keys"],
            json::parse(R"(["app_name","app_version","video_models","default_video_model",
      "image_models","default_image_model","models_version","logo","config","wallet","update_info",
      "update_download","video_history","image_history","logs"])"));
  EXPECT_EQ(keys.value["name"], "Vemto Video Studio");
  EXPECT_EQ(keys.value["version"], "2.5.0");
}

TEST_F(Studio, AFailingCallRejectsItsPromise) {
  // More arguments than the operation takes: the page-call table refuses it.
  const auto r = session_->page().evaluate_await(
      "window.studio.api.poll_state(1, 2, 3, 4, 5, 6, 7, 8, 9).then(function () { return "
      "'answered'; },"
      " function (e) { return 'rejected:' + (e instanceof Error); })");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "rejected:true");
}

TEST_F(Studio, ReceivesAScriptPushedFromABackgroundThread) {
  ASSERT_TRUE(
      session_->page()
          .evaluate(
              "window.__pushes = []; window.onTestPush = function (r) { window.__pushes.push(r); };"
              " true")
          .ok);
  ASSERT_EQ(::kill(session_->process().pid(), SIGUSR1), 0);
  const auto got = session_->page().wait_for("window.__pushes.length", 1, kWaits.push);
  ASSERT_EQ(got.value, 1) << got.error;
  const auto record = session_->page().evaluate("window.__pushes[0]");
  EXPECT_EQ(record.value, json::parse(R"({"n": 1, "text": "Nạp tiền \"xong\" \\ </script> ✓"})"));
}

TEST_F(Studio, RefusesCallsFromAnotherOrigin) {
  // A frame with no address of its own (srcdoc; sandboxed, so of an opaque origin too)
  // is never loaded: its script does not run at all.
  const auto framed = session_->page().evaluate_await(R"JS(new Promise(function (resolve) {
    var f = document.createElement('iframe');
    function done(how) { f.remove(); resolve(how); }
    window.addEventListener('message', function (e) { if (e.data && e.data.probe) done('ran'); });
    setTimeout(function () { done('never ran'); }, 3000);
    f.sandbox = 'allow-scripts';
    f.srcdoc = '<script>parent.postMessage({probe: true}, "*");<\/script>';
    document.body.appendChild(f);
  }))JS");
  ASSERT_TRUE(framed.ok) << framed.error;
  EXPECT_EQ(framed.value, "never ran");

  // A frame of the studio's own origin sees the message handler but has no bridge, and
  // what it sends without the bridge's token is refused.
  const auto child = session_->page().evaluate_await(R"JS((function () {
    var f = document.createElement('iframe');
    document.body.appendChild(f);
    var w = f.contentWindow;
    var h = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.studio;
    var out = {bridge: typeof w.studio, handler: typeof h};
    function done(answer) { out.answer = answer; f.remove(); return out; }
    if (!h) return done('no handler');
    return h.postMessage(JSON.stringify({op: 'get_init_state', args: []}))
        .then(function () { return done('answered'); }, function () { return done('refused'); });
  })())JS");
  ASSERT_TRUE(child.ok) << child.error;
  EXPECT_EQ(child.value["bridge"], "undefined");
  EXPECT_NE(child.value["answer"], "answered") << child.value.dump();

  // The studio's own frame without the bridge's token is refused as well.
  const auto forged = session_->page().evaluate_await(
      "window.webkit.messageHandlers.studio.postMessage({op: 'get_init_state', args: []})"
      ".then(function () { return 'answered'; }, function () { return 'refused'; })");
  ASSERT_TRUE(forged.ok) << forged.error;
  EXPECT_EQ(forged.value, "refused");
}

TEST_F(Studio, DoesNotNavigateAwayOrOpenWindows) {
  svc_->answer("GET", "/elsewhere",
               fake::FakeReply::text(200, "<title>elsewhere</title>", "text/html"));
  svc_->answer("GET", "/popup", fake::FakeReply::text(200, "<title>popup</title>", "text/html"));
  const std::size_t windows = top_level_windows().size();
  ASSERT_TRUE(session_->page()
                  .evaluate("window.open('" + svc_->url() + "/popup'); location.href = '" +
                            svc_->url() + "/elsewhere'; true")
                  .ok);
  // Nothing must come of either; give a navigation time to start if it were allowed.
  EXPECT_FALSE(svc_->wait_for("GET", "/elsewhere", 1, std::chrono::milliseconds(3000)));
  EXPECT_EQ(svc_->count("GET", "/popup"), 0u);
  EXPECT_EQ(session_->page().evaluate("location.href").value, address_);
  EXPECT_EQ(top_level_windows().size(), windows);
}

TEST_F(Studio, ScreenshotOfTheWindow) {
  const std::string shot = kArtifacts + "/studio.png";
  fs::remove(shot);
  ASSERT_EQ(std::system(("import -window root '" + shot + "'").c_str()), 0);
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);
  // A drawn page has many colours; an empty or unpainted window has one or two.
  const std::string colours = kArtifacts + "/studio_colours.txt";
  ASSERT_EQ(std::system(("identify -format %k '" + shot + "' > '" + colours + "'").c_str()), 0);
  EXPECT_GT(std::atoi(read_file(colours).c_str()), 50);
}

// The studio's own process runs on the C library's allocator; the web and network
// processes it starts keep WebKit's, which reserves tens of GiB of address space as it
// starts, and are not handed the choice in their environment.
TEST_F(Studio, OnlyTheStudiosProcessLeavesWebKitsAllocator) {
  const auto environment = [](pid_t pid) {
    std::vector<std::string> out;
    const std::string all = read_file("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
      end = std::min(all.find('\0', at), all.size());
      out.push_back(all.substr(at, end - at));
    }
    return out;
  };
  const pid_t studio = session_->process().pid();
  const std::vector<pid_t> web = child_processes(studio, "WebKitWebProces");
  const std::vector<pid_t> network = child_processes(studio, "WebKitNetworkP");
  ASSERT_FALSE(web.empty());
  ASSERT_FALSE(network.empty());
  // A sanitizer's shadow memory is terabytes of address space of its own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const auto status_kib = [](pid_t pid, const std::string& key) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
    return -1LL;
  };
  const long long studio_kib = status_kib(studio, "VmSize");
  ASSERT_GT(studio_kib, 0);
  EXPECT_LT(studio_kib * 4, status_kib(web.front(), "VmSize"));
#endif
  std::vector<pid_t> children = web;
  children.insert(children.end(), network.begin(), network.end());
  for (const pid_t child : children) {
    const auto env = environment(child);
    ASSERT_FALSE(env.empty()) << child;
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
      return e.rfind("Malloc=", 0) == 0;
    })) << child;
  }
}

TEST_F(Studio, ClosingTheWindowEndsTheProgramWithZero) {
  ASSERT_TRUE(request_close(session_->window()));
  EXPECT_EQ(session_->process().wait_exit(kWaits.exit), 0);
}

}  // namespace
}  // namespace vemto::e2e

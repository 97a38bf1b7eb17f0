// The studio as a package installs it, started from where the package was unpacked:
// its window shows the page, it finds its resources beside it, and it is a release build
// that reports the version its AppStream file names.
// Run by deb_test.sh, which gives the unpacked program and its AppStream file in
// VEMTO_INSTALLED_EXE and VEMTO_INSTALLED_METAINFO.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

// Bounded so that the whole start stays under two minutes even when nothing comes.
constexpr auto kWindowWait = std::chrono::seconds(40);
constexpr auto kPageWait = std::chrono::seconds(40);
constexpr auto kSiteWait = std::chrono::seconds(15);
constexpr auto kExitWait = std::chrono::seconds(15);

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string metainfo_release(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::smatch m;
  static const std::regex release(R"re(<release\s+version="([^"]+)")re");
  return std::regex_search(s, m, release) ? m[1].str() : "";
}

TEST(InstalledStudio, ShowsThePageWithItsResourcesAndTalksOnlyToItsOwnSite) {
  const std::string exe = env_or_empty("VEMTO_INSTALLED_EXE");
  const std::string metainfo = env_or_empty("VEMTO_INSTALLED_METAINFO");
  if (exe.empty() || metainfo.empty()) GTEST_SKIP() << "run by tests/packaging/deb_test.sh";
  const std::string version = metainfo_release(metainfo);
  ASSERT_FALSE(version.empty()) << "no release entry in " << metainfo;

  // The fake service stands as the proxy of every outside address, so the release
  // build's calls to its built-in site stay on this machine and are seen here. Were
  // VEMTO_SITE honoured, its calls would come to the service directly instead.
  fake::FakeService svc;
  ScratchHome home;
  const int inspector_port = free_port();
  auto env = home.env(svc.url(), inspector_port);
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env[name] = svc.url();
  // The web view's own loopback page must not go through it.
  env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost,::1";
  const std::string log = std::string(PACKAGING_ARTIFACT_DIR) + "/installed_studio.log";
  StudioProcess proc(exe, {}, env, log);

  const auto window = wait_for_window("Vemto Video Studio " + version, kWindowWait);
  ASSERT_TRUE(window) << "no window titled with the AppStream release " << version << " (see "
                      << log << ")";
  auto page = Inspector::connect(inspector_port, "http://127.0.0.1:", kPageWait);
  ASSERT_TRUE(page) << "the page never became inspectable";
  const auto shown = page->wait_for(
      "/^http:\\/\\/127\\.0\\.0\\.1:\\d+\\/$/.test(location.href) && document.readyState =="
      " 'complete' && document.title.length > 0 && !!window.studio && window.studio.ready === "
      "true",
      true, kPageWait);
  ASSERT_EQ(shown.value, true) << "the studio page never came up with its bridge " << shown.error;

  const auto init = page->evaluate_await(
      "window.studio.api.get_init_state().then(function (d) {"
      " return {version: d.app_version, logo: String(d.logo).slice(0, 22)}; })");
  ASSERT_TRUE(init.ok) << init.error;
  EXPECT_EQ(init.value["version"], version);
  // The logo is share/vemto-studio/icon.png, found beside the unpacked program.
  EXPECT_EQ(init.value["logo"], "data:image/png;base64,");

  const std::string shot = std::string(PACKAGING_ARTIFACT_DIR) + "/installed_studio.png";
  if (std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()) != 0)
    std::remove(shot.c_str());

  // Start-up asks the service for its catalogue and releases at once.
  bool tunnelled = false;
  for (auto until = std::chrono::steady_clock::now() + kSiteWait;
       !tunnelled && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    for (const auto& r : svc.requests()) tunnelled = tunnelled || r.method == "CONNECT";
  }
  EXPECT_TRUE(tunnelled) << "the studio never called its own site";
  for (const auto& r : svc.requests())
    EXPECT_EQ(r.method, "CONNECT")
        << "the release build called VEMTO_SITE: " << r.method << " " << r.target;

  ASSERT_TRUE(request_close(window->id));
  EXPECT_EQ(proc.wait_exit(kExitWait), 0);
}

}  // namespace
}  // namespace vemto::e2e

/*
 * Brings the real program to the point where a test can drive it, and down again. The constructor
 * goes from process to window to inspector page, each step needing the one before, and records the
 * first one that fails in failure_ instead of throwing. StudioSessionTest::start turns that text
 * into a test failure. The remaining functions wait for the page to reach a stable, painted state
 * before it is measured or photographed.
 */
#include "tests/e2e/studio_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/x11_resize.h"

namespace vemto::e2e {

StudioSession::StudioSession(const ScratchHome& home, const std::string& site,
                             const std::string& log_name,
                             const std::map<std::string, std::string>& extra_env) {
  // Chosen before the start because the program learns the port from its environment.
  const int inspector_port = free_port();
  auto env = home.env(site, inspector_port);
  // Applied last, so a test's own entries win over those of the scratch home.
  for (const auto& [k, v] : extra_env) env[k] = v;
  const std::string log = kArtifacts + "/" + log_name + ".log";
  proc_ = std::make_unique<StudioProcess>(kStudioExe, std::vector<std::string>{}, env, log);
  const auto win = wait_for_window(kStudioWindowTitle, kWaits.window);
  if (!win) {
    failure_ = "no studio window (see " + log + ")";
    return;
  }
  window_ = *win;
  page_ = Inspector::connect(inspector_port, "http://127.0.0.1:", kWaits.page);
  // page_ stays null on this path, so page() and eval() must not be used unless failure() is
  // empty.
  if (!page_) {
    failure_ = "the studio page was never listed";
    return;
  }
  // The first poll has answered once the start-up snapshot is in: the gallery is drawn.
  const auto started = page_->wait_for(
      "typeof STATE === 'object' && STATE.modelsVersion !== undefined && "
      "location.href.startsWith('http://127.0.0.1:')",
      true, kWaits.page);
  if (started.value != true) failure_ = "the page never finished its start-up";
}

StudioSession::~StudioSession() {
  // The inspector connection goes first, while the program still runs; then comes the close
  // request, then the wait. If the program outlasts the wait, the destructor of proc_ kills it.
  page_.reset();
  if (window_.id && proc_ && proc_->running()) request_close(window_.id);
  if (proc_) proc_->wait_exit(kWaits.exit);
}

json StudioSession::eval(const std::string& expr) {
  const auto r = page_->evaluate(expr);
  // EXPECT lets the test continue after a script error, with the expression in the message.
  EXPECT_TRUE(r.ok) << expr << ": " << r.error;
  return r.value;
}

void StudioSessionTest::start(const std::string& log_name,
                              const std::map<std::string, std::string>& extra_env) {
  // The new session is built before the old one is released, so a test that restarts the program
  // has to reset session_ first, or both would run on the same home.
  session_ = std::make_unique<StudioSession>(home_, svc_.url(), log_name, extra_env);
  ASSERT_EQ(session_->failure(), "");
}

void StudioSessionTest::write_out_dir(const std::string& out_dir) {
  // The program has not run yet, so its data folder may not exist.
  std::filesystem::create_directories(home_.data_folder());
  std::ofstream(home_.data_folder() + "/vemto_video_config.json")
      << json{{"out_dir", out_dir}}.dump(2);
}

std::string size_name(const WindowSize& size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string resize_page(StudioSession& session, const WindowSize& size) {
  const std::string name = size_name(size);
  if (!resize_window(session.window(), size.width, size.height))
    return "the window was not resized";
  // The X server's resize and the page's layout happen separately, so the page's own size is
  // awaited before its transitions are looked at.
  const auto shown =
      session.page().wait_for("window.innerWidth + 'x' + window.innerHeight", name, kWaits.page);
  if (shown.value != name) return "the page never had the size " + name;
  // getAnimations brings the style up to date first, so transitions the size starts count.
  const auto settled = session.page().wait_for(
      "document.getAnimations().filter((a) => a instanceof CSSTransition).length === 0", true,
      kWaits.page);
  if (settled.value != true) return "transitions still running at " + name;
  return "";
}

bool painted(StudioSession& session) {
  // A frame callback runs before its frame is painted; only the second one shows that the first
  // frame is done.
  const auto r = session.page().evaluate_await(
      "new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => "
      "done(true))))",
      kWaits.page);
  return r.ok && r.value == true;
}

bool screenshot(unsigned long window, const std::string& path) {
  namespace fs = std::filesystem;
  // Removes a picture left by an earlier run, which could otherwise pass for a new one.
  fs::remove(path);
  // The single quotes allow blanks in the path, but the path itself must not contain a single
  // quote.
  const std::string cmd =
      "import -window " + std::to_string(window) + " '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && fs::exists(path) && fs::file_size(path) > 0;
}

json read_json(const std::string& path) {
  // The false turns exceptions off, so callers check the kind of the value instead of catching.
  return json::parse(read_file(path), nullptr, false);
}

}  // namespace vemto::e2e

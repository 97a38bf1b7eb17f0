// One start of the real program on a scratch home: its window, its page in the remote
// inspector once the page has run its start-up, and a close request when it ends.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {

inline const std::string kStudioWindowTitle = "Vemto Video Studio 2.5.0";

class StudioSession {
 public:
  // Starts the program against site; its output goes to E2E_ARTIFACT_DIR/<log_name>.log.
  // Waits for the window and the page's start-up; failure() says what never came.
  StudioSession(const ScratchHome& home, const std::string& site, const std::string& log_name,
                const std::map<std::string, std::string>& extra_env = {});
  // Asks the window to close and waits for the program to end (killed otherwise).
  ~StudioSession();
  StudioSession(const StudioSession&) = delete;
  StudioSession& operator=(const StudioSession&) = delete;

  const std::string& failure() const { return failure_; }
  unsigned long window() const { return window_.id; }
  // The window as the X server first showed it: its title and size before any resize.
  const XWindowInfo& shown_window() const { return window_; }
  Inspector& page() { return *page_; }
  StudioProcess& process() { return *proc_; }
  bool running() { return proc_ && proc_->running(); }

  // The value of expr in the page; a script that throws fails the running test (and the
  // value is null), so a broken selector is seen where it happened.
  json eval(const std::string& expr);

 private:
  std::unique_ptr<StudioProcess> proc_;
  std::unique_ptr<Inspector> page_;
  XWindowInfo window_;
  std::string failure_;
};

// A test with its own fake service and scratch home, and one start of the program in them.
class StudioSessionTest : public ::testing::Test {
 protected:
  // Starts the program; a start that never finished fails the test where it is called
  // (wrap the call in ASSERT_NO_FATAL_FAILURE).
  void start(const std::string& log_name, const std::map<std::string, std::string>& extra_env = {});
  // The settings file naming out_dir as the output folder, written before the start.
  void write_out_dir(const std::string& out_dir);
  json eval(const std::string& expr) { return session_->eval(expr); }

  fake::FakeService svc_;
  ScratchHome home_;
  std::unique_ptr<StudioSession> session_;
};

// The window at its starting size and at the smallest the program allows.
struct WindowSize {
  int width, height;
};
inline constexpr WindowSize kWindowSizes[] = {{1340, 900}, {1060, 700}};
// "1340x900": for names of cases and files.
std::string size_name(const WindowSize& size);

// Resizes the session's window and waits until the page has that size and no transition
// it started still runs: the top bar's spacing follows the width through transitions, and
// a layout measured while they run is not the one that stays. Empty text, or what never
// came.
std::string resize_page(StudioSession& session, const WindowSize& size);

// Waits for two animation frames of the page: the frame after the next one is painted
// with everything the page held when this was called. False when they never came.
bool painted(StudioSession& session);

// ImageMagick reads the window's pixels straight from the X server. False when no picture
// was written.
bool screenshot(unsigned long window, const std::string& path);

// A JSON file as parsed; a discarded value when it is missing or not JSON.
json read_json(const std::string& path);

}  // namespace vemto::e2e

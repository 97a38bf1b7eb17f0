// The "--webview" mode of the real program: the top-up window on its own, and the
// command lines that must start the studio instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kChildTitle = "Nạp tiền — Vemto API";
const std::string kStudioTitle = "Vemto Video Studio 2.5.0";

// Gives each test its own fake service, scratch home and inspector port. The data folder does not
// exist at the start, so finding it later shows that the program made it. Tests hold the process
// in a local variable, which is destroyed before the service and the home it uses.
class ChildWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.answer("GET", "/dashboard/topup",
                fake::FakeReply::text(200, "<!DOCTYPE html><title>topup</title><p>Nạp tiền</p>",
                                      "text/html; charset=utf-8"));
    address_ = svc_.url() + "/dashboard/topup";
    // Chosen before any start, because the program learns the port from its environment.
    inspector_port_ = free_port();
  }

  // Each caller passes a different log name, so that one case's log does not overwrite another's.
  std::unique_ptr<StudioProcess> start(const std::vector<std::string>& args,
                                       const std::string& log_name) {
    return std::make_unique<StudioProcess>(kStudioExe, args, home_.env(svc_.url(), inspector_port_),
                                           kArtifacts + "/" + log_name + ".log");
  }

  fake::FakeService svc_;
  ScratchHome home_;
  std::string address_;
  int inspector_port_ = 0;
};

struct ChildCase {
  const char* name;
  int extra;  // 0: address only; 1: a storage folder; 2: an empty folder; 3: folder and an extra
              // entry
};

class ChildWindowMode : public ChildWindowTest, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(ChildWindowMode, ShowsTheAddressWithoutBridgeAndEndsWithZeroWhenClosed) {
  // The parent folder "store" does not exist either, so the program has to create both levels.
  const std::string folder = home_.root + "/store/webview";
  std::vector<std::string> args{"--webview", address_};
  if (GetParam().extra == 1 || GetParam().extra == 3) args.push_back(folder);
  // An empty entry is still passed as an argument; the expected outcome is the same as with the
  // address alone.
  if (GetParam().extra == 2) args.push_back("");
  if (GetParam().extra == 3) args.push_back("ignored");
  auto proc = start(args, std::string("child_") + GetParam().name);

  const auto win = wait_for_window(kChildTitle, kWaits.window);
  ASSERT_TRUE(win) << "no child window";
  EXPECT_EQ(win->width, 1120);
  EXPECT_EQ(win->height, 840);

  auto page = Inspector::connect(inspector_port_, address_, kWaits.page);
  ASSERT_TRUE(page) << "the address was never shown";
  // Waiting for the title first makes the bridge checks below look at the loaded document and not
  // at a blank one.
  EXPECT_EQ(page->wait_for("document.title", "topup", kWaits.page).value, "topup");
  // The service's site must reach nothing of the studio.
  EXPECT_EQ(page->evaluate("typeof window.studio").value, "undefined");
  // The chain stops at the first undefined link, so typeof gives "undefined" whether window.webkit
  // is absent or only its studio handler is.
  EXPECT_EQ(page->evaluate("typeof (window.webkit && window.webkit.messageHandlers &&"
                           " window.webkit.messageHandlers.studio)")
                .value,
            "undefined");

  ASSERT_TRUE(request_close(win->id));
  EXPECT_EQ(proc->wait_exit(kWaits.exit), 0);
  EXPECT_FALSE(fs::exists(home_.data_folder())) << "the child window made the data folder";
  // The folder must exist exactly when the command line named it, so case 3 also shows that the
  // extra entry does not disturb the folder before it.
  EXPECT_EQ(fs::is_directory(folder), GetParam().extra == 1 || GetParam().extra == 3);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ChildWindowMode,
                         ::testing::Values(ChildCase{"address_only", 0},
                                           ChildCase{"with_folder", 1},
                                           ChildCase{"empty_folder", 2},
                                           ChildCase{"extra_entry", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChildWindowTest, AStorageFolderThatCannotBeMadeEndsWithFailure) {
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  const std::string blocker = home_.root + "/a-file";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // program starts.
  std::ofstream(blocker) << "x";
  auto proc = start({"--webview", address_, blocker + "/webview"}, "child_bad_folder");
  const auto status = proc->wait_exit(kWaits.exit);
  ASSERT_TRUE(status) << "still running";
  EXPECT_NE(*status, 0);
  EXPECT_FALSE(fs::exists(home_.data_folder()));
}

// Without a display neither mode can show anything: one line saying so, a failure status.
class NoDisplay : public ChildWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoDisplay, EndsWithOneLineAndFailure) {
  auto env = home_.env(svc_.url(), inspector_port_);
  // Both variables are blanked because GTK can reach a display through X11 or through Wayland.
  env["DISPLAY"] = "";
  env["WAYLAND_DISPLAY"] = "";
  const std::string which = GetParam();
  const std::string log = kArtifacts + "/no_display_" + which + ".log";
  std::vector<std::string> args;
  if (which == "child") args = {"--webview", address_};
  // Built directly and not through start(), which would make its own environment and lose the
  // blanked variables.
  StudioProcess proc(kStudioExe, args, env, log);
  const auto status = proc.wait_exit(kWaits.exit);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(read_file(log).find("vemto-studio: no display found"), std::string::npos)
      << read_file(log);
  // Neither the studio's calls nor the child's page load may reach the service before a display is
  // found.
  EXPECT_EQ(svc_.requests().size(), 0u) << "work started without a window";
}

INSTANTIATE_TEST_SUITE_P(Modes, NoDisplay, ::testing::Values("studio", "child"));

// Not the child-window mode: the studio itself starts, with its data folder.
class NotChildWindow : public ChildWindowTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NotChildWindow, StartsTheStudio) {
  std::vector<std::string> args;
  const std::string which = GetParam();
  // Each command line misses the child mode by one condition: no address after the flag, different
  // letter case, or the flag not in first place.
  if (which == "alone") args = {"--webview"};
  if (which == "other_case") args = {"--WebView", address_};
  if (which == "second_place") args = {"--x", "--webview", address_};
  auto proc = start(args, "not_child_" + which);
  const auto win = wait_for_window(kStudioTitle, kWaits.window);
  ASSERT_TRUE(win) << "the studio did not start";
  EXPECT_TRUE(fs::is_directory(home_.data_folder()));
  // A zero wait looks at the windows as they are now; it comes after the studio window has
  // appeared, so the program has already chosen its mode.
  EXPECT_FALSE(wait_for_window(kChildTitle, std::chrono::milliseconds(0)));
  ASSERT_TRUE(request_close(win->id));
  EXPECT_EQ(proc->wait_exit(kWaits.exit), 0);
}

INSTANTIATE_TEST_SUITE_P(CommandLines, NotChildWindow,
                         ::testing::Values("alone", "other_case", "second_place"));

}  // namespace
}  // namespace vemto::e2e

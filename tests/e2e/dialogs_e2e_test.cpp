// The real file dialogs of the studio window, driven by keystrokes as a user would:
// picking a reference picture for the video form and saving a copy of the shown video.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/media_home.h"
#include "tests/e2e/studio_session.h"
#include "tests/e2e/x11_keys.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/tiny_mp4.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kOpenTitle = "Chọn ảnh tham chiếu";
const std::string kSaveTitle = "Lưu bản sao";

constexpr auto kDialogShown = std::chrono::seconds(15);
constexpr auto kAnswered = std::chrono::seconds(10);
constexpr int kAttempts = 2;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  do {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < until);
  return done();
}

bool dialog_open(const std::string& title) {
  for (const auto& w : top_level_windows())
    if (w.title == title) return true;
  return false;
}

// Presses Escape on the dialog until it is gone, so a failed attempt never leaves the
// window modal (and the page's call waiting) for the next one.
void dismiss(const std::string& title) {
  for (int i = 0; i < 10 && dialog_open(title); ++i) {
    if (auto w = wait_for_window(title, std::chrono::milliseconds(0)))
      focus_window(w->id, std::chrono::seconds(2));
    press_keys("Escape");
    wait_until([&] { return !dialog_open(title); }, std::chrono::seconds(1));
  }
}

// The chooser reads a typed path while it looks the folder up: a Return pressed at once
// after the last character was lost in the open dialog every time.
bool press_return() {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return press_keys("Return");
}

// What the display showed when an attempt failed, kept beside the test's log.
void keep_screen(int attempt) {
  const std::string path = kArtifacts + "/dialogs_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           "_failed_" + std::to_string(attempt) + ".png";
  const std::string cmd = "import -window root '" + path + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) fs::remove(path);
}

// One attempt: open the dialog from the page, wait for its window, focus it, give it the
// keystrokes, and wait for the result. Whatever went wrong, the dialog is closed after.
struct DialogRun {
  std::function<void()> open;      // the click in the page that shows the dialog
  std::function<bool()> keys;      // the typing, once the dialog has the focus
  std::function<bool()> answered;  // the result has arrived
  std::string title;
};

std::string drive(const DialogRun& run) {
  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    run.open();
    const auto win = wait_for_window(run.title, kDialogShown);
    if (!win) {
      why = "the dialog \"" + run.title + "\" never showed";
      continue;
    }
    // A chooser that was just mapped may still be building its views and lose keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (!focus_window(win->id, std::chrono::seconds(5))) {
      why = "the dialog never took the focus";
    } else if (!run.keys()) {
      why = "a key is missing from the keyboard map";
    } else if (wait_until(run.answered, kAnswered)) {
      wait_until([&] { return !dialog_open(run.title); }, std::chrono::seconds(5));
      if (!dialog_open(run.title)) return "";
      why = "the dialog stayed open after answering";
    } else {
      why = "no answer came from the dialog";
    }
    keep_screen(attempt);
    dismiss(run.title);
  }
  dismiss(run.title);
  return why;
}

class FileDialogs : public StudioSessionTest {
 protected:
  void SetUp() override {
    // Plain ASCII paths: each character is typed on a US keyboard map.
    out_dir_ = home_.root + "/videos";
    video_ = out_dir_ + "/video_ban_goc.mp4";
    write_bytes(video_, fake::tiny_mp4());
    write_studio_data(
        home_, out_dir_,
        json::array({video_entry("video_ban_goc", "completed", 100, "2025-06-02 09:30",
                                 "Sóng vỗ bờ đá lúc bình minh", video_)}),
        json::array());
    ASSERT_NO_FATAL_FAILURE(start(log_name()));
  }

  static std::string log_name() {
    return std::string("dialogs_") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::string out_dir_, video_;
};

TEST_F(FileDialogs, APictureTypedIntoTheOpenDialogArrivesInTheVideoForm) {
  const std::string picture = home_.root + "/pictures/reference-shot.png";
  write_bytes(picture, png_bytes(640, 360, 0x3A6073, 0x16222A));
  EXPECT_EQ(eval("STATE.videoImages.length"), 0);

  const std::string refs =
      "JSON.stringify(STATE.videoImages.map((r) => [r.name, r.is_file, "
      "String(r.url).slice(0, 23)]))";
  const std::string want = R"([["reference-shot.png",true,"data:image/jpeg;base64,"]])";
  const std::string why = drive(DialogRun{
      [&] { eval("document.querySelector('button[onclick=\"addRefFiles()\"]').click()"); },
      [&] {
        // The location field, shown, emptied, then the whole path. The field fills itself
        // with the current folder a moment after it shows: typing at once lost the path's
        // first characters now and then.
        if (!press_keys("ctrl+l")) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return press_keys("ctrl+a") && type_text(picture) && press_return();
      },
      [&] { return eval(refs) == want; }, kOpenTitle});
  ASSERT_EQ(why, "") << "references: " << eval(refs);

  EXPECT_EQ(eval("document.getElementById('useImages').checked"), true);
  EXPECT_EQ(eval("[...document.querySelectorAll('#refGrid img')].map((i) => i.title)"),
            json::array({"reference-shot.png"}));
  // The picture itself came through: the page decodes it at its own size.
  EXPECT_EQ(session_->page()
                .wait_for("(() => { const i = document.querySelector('#refGrid img');"
                          " return i.complete ? i.naturalWidth + 'x' + i.naturalHeight : ''; })()",
                          "640x360", std::chrono::seconds(5))
                .value,
            "640x360");
}

TEST_F(FileDialogs, ACopyNamedInTheSaveDialogHoldsTheShownVideosBytes) {
  // Start-up puts the newest video with a file on the stage, with its save button.
  ASSERT_EQ(session_->page()
                .wait_for("STATE.currentPlayingVideoFile", video_, std::chrono::seconds(10))
                .value,
            video_);
  const std::string target = home_.root + "/copies/saved-copy.mp4";
  fs::create_directories(fs::path(target).parent_path());

  const std::string why = drive(DialogRun{
      [&] { eval("document.getElementById('btnSaveVideoAs').click()"); },
      [&] {
        // The name field holds the proposed name; a whole path in its place is taken
        // as folder and name.
        return press_keys("ctrl+a") && type_text(target) && press_return();
      },
      [&] { return fs::exists(target) && fs::file_size(target) == fake::tiny_mp4().size(); },
      kSaveTitle});
  ASSERT_EQ(why, "");

  EXPECT_EQ(read_file(target), fake::tiny_mp4());
  EXPECT_EQ(read_file(video_), fake::tiny_mp4()) << "the source changed";
  // Nothing else was left beside the copy (no temporary file of the copy).
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(fs::path(target).parent_path()))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"saved-copy.mp4"});
  // The backend reports the copy in the log that the page shows.
  EXPECT_EQ(session_->page()
                .wait_for("[...document.querySelectorAll('#logsView .log-line.success')].some((l) "
                          "=> l.textContent.endsWith(" +
                              json("Đã lưu bản sao: " + target).dump() + "))",
                          true, std::chrono::seconds(6))
                .value,
            true);
}

}  // namespace
}  // namespace vemto::e2e

// The update dialog in the real program: a newer release published by the fake service
// before start reaches the badge and the dialog through the quiet start-up check; on this
// system, where no release can be installed, the dialog says so at once and offers no
// download; "Để sau" closes it for good, and nothing is downloaded. A screenshot of the
// dialog is kept in the build tree.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/studio_session.h"
#include "tests/e2e/x11_resize.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kVersionPath = "/downloads/vemto-studio/version.json";
const std::string kImagePath = "/downloads/vemto-studio/VemtoStudio-2.6.0.dmg";
// The quiet check runs at construction and the page applies its record on the next poll.
constexpr auto kAnnounced = std::chrono::seconds(10);
constexpr auto kPoll = std::chrono::seconds(15);

class UpdateDialogE2E : public StudioSessionTest {
 protected:
  // Counts the polls whose answers reached the page: each one hands the page the
  // download state (the release record only when it changed).
  void count_polls() {
    eval(R"((() => {
      if (window.__polls !== undefined) return true;
      window.__polls = 0;
      const real = window.applyDownloadState;
      window.applyDownloadState = (state) => { window.__polls += 1; return real(state); };
      return true;
    })())");
  }
};

const char* kPopInDone = R"((() => {
  const card = document.querySelector('#updateModal .update-card');
  return getComputedStyle(card).opacity === '1' &&
    !document.getAnimations().some((a) => a.animationName === 'updatePop');
})())";

const char* kDialogState = R"((() => {
  const $ = (id) => document.getElementById(id);
  const shown = (id) => getComputedStyle($(id)).display !== 'none';
  return {
    open: $('updateModal').classList.contains('open'),
    badge: $('appVersionBadge').textContent,
    badgeClass: $('appVersionBadge').className,
    title: $('updateTitle').textContent,
    tag: $('updateBadgeTag').textContent,
    changes: [...$('updateChangelogBox').children].map((n) => n.textContent),
    notice: shown('updateForceNotice'),
    later: shown('btnCloseUpdate'),
    start: shown('btnStartUpdate'),
    error: shown('updateErrorBox') ? $('updateErrorBox').textContent : null,
  };
})())";

const char* kNoLinkDialog = R"({
    "open": true,
    "badge": "🚀 CÓ BẢN v2.6.0",
    "badgeClass": "brand-badge update-ready",
    "title": "Vemto Studio 2.6.0 <b>mới</b>",
    "tag": "v2.5.0 → v2.6.0",
    "changes": ["✨Tải video nhanh hơn", "✨Sửa lỗi <i>hiển thị</i>"],
    "notice": false,
    "later": true,
    "start": false,
    "error": "Không tìm thấy link tải cho hệ điều hành của bạn."
  })";

TEST_F(UpdateDialogE2E, ANewerReleaseIsAnnouncedClosesWithLaterAndCannotInstallHere) {
  // The record as the service publishes it, mandatory and with links for the other
  // systems: on this one it is announced but never forced, and nothing is fetched.
  const json record = {
      {"version", "2.6.0"},
      {"min_version", "2.6.0"},
      {"force_update", true},
      {"title", "Vemto Studio 2.6.0 <b>mới</b>"},
      {"changelog", json::array({"Tải video nhanh hơn", "Sửa lỗi <i>hiển thị</i>"})},
      {"downloads",
       {{"windows_installer", svc_.url() + "/downloads/vemto-studio/setup.exe"},
        {"windows_portable", ""},
        {"mac_dmg", svc_.url() + kImagePath}}},
      {"pub_date", "2025-05-01"},
  };
  svc_.answer("GET", kVersionPath, fake::FakeReply::json(200, record));

  ASSERT_NO_FATAL_FAILURE(start("update_dialog"));
  ASSERT_TRUE(resize_window(session_->window(), 1340, 900));
  ASSERT_TRUE(svc_.wait_for("GET", kVersionPath, 1, kAnnounced)) << "no release check at start";
  const auto check = svc_.requests("GET", kVersionPath).front();
  EXPECT_TRUE(check.param("_t").has_value()) << check.target;

  const auto announced = session_->page().wait_for(
      "document.getElementById('updateModal').classList.contains('open')", true, kAnnounced);
  ASSERT_EQ(announced.value, true) << "the dialog never opened";
  EXPECT_EQ(eval(kDialogState), json::parse(kNoLinkDialog));
  // Announced in the log, but not as mandatory: it cannot be installed here.
  EXPECT_EQ(session_->page()
                .wait_for("JSON.stringify([...document.querySelectorAll('#logsView .log-line')]"
                          ".map((n) => n.lastChild.textContent)"
                          ".filter((t) => t.startsWith('Phát hiện bản cập nhật')))",
                          R"(["Phát hiện bản cập nhật mới v2.6.0."])", kPoll)
                .value,
            R"(["Phát hiện bản cập nhật mới v2.6.0."])");

  ASSERT_EQ(session_->page()
                .wait_for("window.innerWidth + 'x' + window.innerHeight", "1340x900", kWaits.page)
                .value,
            "1340x900");
  // The card pops in; on a loaded machine the animation may start late, so wait for its
  // end and for the frames that paint it before reading pixels.
  EXPECT_EQ(session_->page().wait_for(kPopInDone, true, kPoll).value, true);
  ASSERT_TRUE(painted(*session_));
  const std::string shot = kArtifacts + "/update_dialog_1340x900.png";
  EXPECT_TRUE(screenshot(session_->window(), shot)) << shot;

  // "Để sau" closes it, and the next polls leave it closed.
  count_polls();
  eval("document.getElementById('btnCloseUpdate').click(), true");
  EXPECT_EQ(eval("document.getElementById('updateModal').classList.contains('open')"), false);
  ASSERT_EQ(session_->page().wait_for("window.__polls >= 2", true, kPoll).value, true)
      << "the polls stopped";
  EXPECT_EQ(eval("document.getElementById('updateModal').classList.contains('open')"), false);
  EXPECT_EQ(eval("document.getElementById('appVersionBadge').textContent"), "🚀 CÓ BẢN v2.6.0");

  // Opened again from the badge, it still says why there is nothing to download.
  eval("document.getElementById('appVersionBadge').click(), true");
  ASSERT_EQ(session_->page()
                .wait_for("document.getElementById('updateModal').classList.contains('open')", true,
                          kPoll)
                .value,
            true)
      << "the manual check did not open the dialog";
  EXPECT_EQ(eval(kDialogState), json::parse(kNoLinkDialog));

  // Nothing was downloaded, and the user goes on.
  EXPECT_EQ(svc_.count("GET", kImagePath), 0u);
  EXPECT_EQ(svc_.count("GET", "/downloads/vemto-studio/setup.exe"), 0u);
  eval("document.getElementById('btnCloseUpdate').click(), true");
  EXPECT_EQ(eval("document.getElementById('updateModal').classList.contains('open')"), false);
}

}  // namespace
}  // namespace vemto::e2e

// The studio page in the real program: a video made from the page against the fake
// service, from the create button to playback, and the window's look at its starting
// and smallest sizes (screenshots kept in the build tree).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/studio_session.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

// Used for two waits in the first test, the finished job and the loaded video element, so these
// two alone can take up to 240 seconds before the test gives up.
constexpr auto kJobDone = std::chrono::seconds(120);  // three status polls of the tracker

// Fixes the output folder before any program runs: the settings file must exist when start()
// launches the process. The fake service and the scratch home are members, so both are ready when
// SetUp uses them.
class StudioPageE2E : public StudioSessionTest {
 protected:
  void SetUp() override {
    // The blanks and accented letters are deliberate test data: this one path has to survive the
    // settings file, the page's text, the history entry and the file system unchanged.
    out_dir_ = home_.root + "/Phim của tôi/Vemto Studio";
    write_out_dir(out_dir_);
  }

  std::string out_dir_;
};

// Follows one job through each place it must show up: the request at the service, the page's
// STATE, the history file, the output folder and a video element. Each stage takes its data from
// the one before, so the ASSERT lines stop the test where going on would only read missing values.
TEST_F(StudioPageE2E, AVideoMadeFromThePageLandsInTheHistoryTheFolderAndThePlayer) {
  // An ASSERT inside start() only leaves start() itself. The wrapper also ends the test, which
  // matters because after a failed start the session may have no page and the next eval would
  // dereference null.
  ASSERT_NO_FATAL_FAILURE(start("studio_page_video"));
  EXPECT_EQ(eval("document.getElementById('outDirText').textContent"), out_dir_);
  // The start-up synchronisation puts the service's catalogue in place of the built-in one.
  ASSERT_EQ(session_->page()
                .wait_for("[...document.getElementById('videoModelSelect').options].some((o) => "
                          "o.value === 'vemto/fake-video')",
                          true, std::chrono::seconds(30))
                .value,
            true);

  // The native confirmation box would wait for a person; the page's own logic stays.
  eval(R"((() => {
    window.__alerts = [];
    window.alert = (m) => { window.__alerts.push(String(m)); };
    window.confirm = (m) => { window.__confirmed = String(m); return true; };
    document.getElementById('apiKeyInput').value = '  vt-e2e-key  ';
    document.getElementById('videoPromptInput').value = 'Một chú mèo đi dạo trên bãi biển lúc hoàng hôn';
    const sel = document.getElementById('videoModelSelect');
    sel.value = 'vemto/fake-video';
    sel.dispatchEvent(new Event('change'));
    document.getElementById('btnCreateVideo').click();
    return true;
  })())");

  // The click only sets the creation going, so the request is awaited at the service. The text
  // after << is evaluated on failure only, and shows what the page told the user instead of
  // sending the job.
  ASSERT_TRUE(svc_.wait_for("POST", "/v1/videos", 1, std::chrono::seconds(30)))
      << "no job was created; alerts: " << eval("JSON.stringify(window.__alerts)");
  // The replaced confirm() stored its text and returned true. If the page had skipped the
  // question, this value would not be a text at all and the comparison would fail.
  EXPECT_EQ(eval("window.__confirmed"),
            "Xác nhận tạo video mới?\nChi phí ước tính: ≈ 20.000đ / video (10s)");
  // front() needs at least one recorded request, which the ASSERT on wait_for has just
  // established.
  const auto create = svc_.requests("POST", "/v1/videos").front();
  // The key was typed with two blanks on either side; the exact match shows that they are gone by
  // the time the header is built.
  EXPECT_EQ(create.header("Authorization").value_or(""), "Bearer vt-e2e-key");
  const json body = create.json_body();
  EXPECT_EQ(body.value("model", ""), "vemto/fake-video");
  EXPECT_EQ(body.value("prompt", ""), "Một chú mèo đi dạo trên bãi biển lúc hoàng hôn");

  // The next polls show the job, then its file with the local media address.
  const std::string entry =
      "(STATE.videoHistory.find((e) => e && e.model === 'vemto/fake-video' && e.type === 'video') "
      "|| null)";
  // The expression is run anew on each check, so it sees the entry as later polls change it. While
  // no entry matches, find() gives undefined, '|| null' makes it null, and the whole condition
  // stays false instead of throwing.
  const auto ready = session_->page().wait_for(
      "(() => { const e = " + entry +
          "; return !!(e && e.has_file && "
          "String(e.video_url).startsWith(location.origin + '/video?file=')); })()",
      true, kJobDone);
  ASSERT_EQ(ready.value, true) << "the finished video never reached the page";
  // A copy of the entry as it is now; the id and the file path below both come from this one
  // reading.
  const json shown = eval(entry);
  const std::string id = shown.value("id", "");
  ASSERT_FALSE(id.empty());

  // A missing or broken file comes back as a discarded value, for which is_array() is false, so
  // the next line fails with its message before hist[0] is touched.
  const json hist = read_json(home_.data_folder() + "/vemto_video_jobs.json");
  ASSERT_TRUE(hist.is_array() && !hist.empty()) << "no history file entry";
  // The scratch home is new and this test made a single job, so the first entry has to be the one
  // the page shows.
  EXPECT_EQ(hist[0].value("id", ""), id);
  EXPECT_EQ(hist[0].value("status", ""), "completed");
  const std::string file = shown.value("file_path", "");
  // Comparing the parent, not a prefix, requires the file to lie directly in the chosen folder and
  // not in a folder below it.
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(out_dir_));
  EXPECT_EQ(fs::path(file).extension(), ".mp4");
  // exists() has to come first: file_size() throws for a missing file, which would hide the path
  // printed here.
  ASSERT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << file;

  // The local media address plays in the page.
  eval(
      "(() => { const v = document.createElement('video'); v.id = 'e2eProbe'; v.muted = true;"
      " v.preload = 'auto'; v.src = " +
      entry + ".video_url; document.body.appendChild(v); v.load(); return true; })()");
  // A readyState of 2 means that the data for the current position is there, so the element has
  // fetched and understood the file. The element is muted and never told to play; loading is
  // enough for this.
  const auto played = session_->page().wait_for(
      "document.getElementById('e2eProbe').readyState >= 2", true, kJobDone);
  // On failure the message carries the media error's code, or "null" when the element reported no
  // error and was merely still loading.
  EXPECT_EQ(played.value, true) << "media error: "
                                << eval(
                                       "String(document.getElementById('e2eProbe').error && "
                                       "document.getElementById('e2eProbe').error.code)");
  // Checked last, so that an alert raised at any stage since the click fails the test even when
  // the video arrived.
  EXPECT_EQ(eval("JSON.stringify(window.__alerts)"), "[]");
}

// Takes over the output folder set-up of StudioPageE2E and adds the window size as the parameter;
// the tests of the base fixture are not run again for it.
class StudioWindowLook : public StudioPageE2E, public ::testing::WithParamInterface<WindowSize> {};

// A model whose label is longer than the form column, as a catalogue may bring.
const char* kLongModel = R"((() => {
  const label = 'Vemto Seedance 2.5 Pro Siêu Nét Điện Ảnh Có Âm Thanh Và Khung Cuối 1080p (vemto/seedance-2.5-pro-cinematic-extended)';
  for (const id of ['videoModelSelect', 'imageModelSelect']) {
    const sel = document.getElementById(id);
    const o = document.createElement('option');
    o.textContent = label;
    sel.prepend(o);
    sel.selectedIndex = 0;
  }
  return true;
})())";

// Loads the page with its widest content first, the release badge and an overlong model label, and
// only then sets the size and measures. Measuring earlier could pass on a layout that a real
// catalogue or release would break.
TEST_P(StudioWindowLook, TheWholeShellFitsTheWindow) {
  // A published release puts its wider badge into the top bar.
  svc_.answer("GET", "/downloads/vemto-studio/version.json",
              fake::FakeReply::json(200, {{"version", "2.6.0"}, {"downloads", json::object()}}));
  // The width in the log's name keeps the cases apart: studio_look_1340 and studio_look_1060.
  ASSERT_NO_FATAL_FAILURE(start("studio_look_" + std::to_string(GetParam().width)));
  const std::string size = size_name(GetParam());
  // The badge must have its long text before the measuring, since it takes part in the top bar's
  // width.
  ASSERT_EQ(session_->page()
                .wait_for("document.getElementById('appVersionBadge').textContent",
                          "🚀 CÓ BẢN v2.6.0", kWaits.page)
                .value,
            "🚀 CÓ BẢN v2.6.0");
  // The release record that changes the badge can also open the update dialog, which would cover
  // the shell in the screenshot. The trailing ', true' gives the script a plain value to return.
  eval("document.getElementById('btnCloseUpdate').click(), true");
  eval(kLongModel);
  // Empty text means success; on failure the comparison prints which step never came. It also
  // waits out the transitions, so the rectangles read next are final.
  ASSERT_EQ(resize_page(*session_, GetParam()), "");
  // Nothing sticks out of the window and the three top-bar groups do not overlap.
  const json layout = eval(R"((() => {
    const r = (s) => document.querySelector(s).getBoundingClientRect();
    const out = [...document.querySelectorAll('.topbar *, .shelf-bar *, .director-footer *')]
      .filter((n) => { const b = n.getBoundingClientRect(); return b.width > 0 && (b.right > innerWidth + 0.5 || b.left < -0.5); })
      .map((n) => n.id || n.className);
    const order = ['.brand', '.mode-nav', '.key-capsule', '.wallet-pill'].map(r);
    const overlap = order.some((b, i) => i > 0 && b.left < order[i - 1].right - 0.5);
    // The shelf bar is one row: no two of its controls cover each other, none is cut.
    const name = (n) => n.id || n.textContent.trim();
    const controls = [...document.querySelectorAll('.shelf-bar button, .shelf-bar .folder-bar > span')]
      .filter((n) => n.getBoundingClientRect().width > 0);
    const covered = [];
    controls.forEach((a, i) => controls.slice(i + 1).forEach((b) => {
      const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();
      if (Math.min(p.right, q.right) - Math.max(p.left, q.left) > 0.5 &&
          Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top) > 0.5) covered.push(name(a) + ' / ' + name(b));
    }));
    const bar = r('.shelf-bar');
    const cut = controls.filter((n) => n.matches('button') && (n.scrollWidth > n.clientWidth ||
      n.getBoundingClientRect().top < bar.top || n.getBoundingClientRect().bottom > bar.bottom)).map(name);
    // Neither form column scrolls sideways, whatever its model's label.
    const wide = ['videoDirectorScroll', 'imageDirectorScroll'].filter((id) => {
      switchStudioMode(id.startsWith('video') ? 'video' : 'image');
      const f = document.getElementById(id);
      return f.scrollWidth > f.clientWidth;
    });
    switchStudioMode('video');
    return { out, overlap, left: Math.round(r('.director-pane').width), shelf: Math.round(r('#shelf').height),
             stage: r('#videoTheaterStage').height >= 290,
             shelfBar: Math.round(bar.height), covered, cut, wide,
             capsule: Math.round(r('.key-capsule').width * 2) / 2,
             scroll: document.documentElement.scrollWidth <= innerWidth && document.documentElement.scrollHeight <= innerHeight };
  })())");
  // One comparison covers all measurements, and both window sizes must give the same fixed
  // numbers. Positions have half a pixel of tolerance: after a group ending at 200, one starting
  // at 199.6 passes and one at 199.4 overlaps. The capsule is rounded to half pixels, so 290.2
  // gives 290 but 290.3 gives 290.5 and fails. The widths are only gathered on a mismatch.
  EXPECT_EQ(layout, json::parse(R"({"out": [], "overlap": false, "left": 450, "shelf": 310,
    "stage": true, "shelfBar": 44, "covered": [], "cut": [], "wide": [], "capsule": 290,
    "scroll": true})"))
      << eval(
             "['.brand', '.mode-nav', '.top-controls', '.key-capsule', '.wallet-pill', "
             "'.tab-group', "
             "'.shelf-filter', '.folder-bar'].map((s) => s + ' ' + "
             "Math.round(document.querySelector(s).getBoundingClientRect().width)).join(', ')");
  // The look is taken once the mode tabs' fades from the form check have ended.
  ASSERT_EQ(session_->page()
                .wait_for("document.getAnimations().filter((a) => a instanceof "
                          "CSSTransition).length === 0",
                          true, kWaits.page)
                .value,
            true);
  // Ended transitions do not yet mean drawn pixels, and the picture is read from the window
  // itself, so two frames are awaited first.
  ASSERT_TRUE(painted(*session_));
  const std::string path = kArtifacts + "/studio_" + size + ".png";
  EXPECT_TRUE(screenshot(session_->window(), path)) << path;
}

// Each size becomes a case of its own, named for example 1340x900. gtest takes only letters,
// digits and underscores in such names, which is why the sizes are joined by an 'x'.
INSTANTIATE_TEST_SUITE_P(Sizes, StudioWindowLook, ::testing::ValuesIn(kWindowSizes),
                         [](const auto& info) { return size_name(info.param); });

}  // namespace
}  // namespace vemto::e2e

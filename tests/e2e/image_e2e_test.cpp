// An image made from the page of the real program against the fake service: the saved
// picture, its history entry, the push into the image stage, the gallery card and its
// way into the video form; a screenshot of the image tab with the result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/studio_session.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/image_routes.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPrompt = "Ngọn hải đăng trên vách đá lúc bình minh";
constexpr auto kPoll = std::chrono::seconds(10);  // a few of the page's 2 s polls

class ImageE2E : public StudioSessionTest {
 protected:
  void SetUp() override {
    out_dir_ = home_.root + "/Ảnh của tôi/Vemto Studio";
    write_out_dir(out_dir_);
    // A little time at the service, so the button's state can be seen while it waits.
    fake::set_image_answer(svc_, {{"kind", "png"}, {"field", "b64_json"}, {"delay_ms", 400}});
  }

  std::string out_dir_;
};

TEST_F(ImageE2E, AnImageMadeFromThePageIsSavedShownListedAndSentToTheVideoForm) {
  ASSERT_NO_FATAL_FAILURE(start("image_e2e"));

  // The push is watched on its way into the page's own handler.
  eval(R"((() => {
    window.__alerts = [];
    window.alert = (m) => { window.__alerts.push(String(m)); };
    const shown = window.onImageCompleted;
    window.__pushed = null;
    window.onImageCompleted = (e) => { window.__pushed = e; return shown(e); };
    document.getElementById('apiKeyInput').value = 'vt-image-key';
    document.getElementById('tabNavImage').click();
    return true;
  })())");
  eval("document.getElementById('imagePromptInput').value = " + json(kPrompt).dump() +
       "; document.getElementById('btnCreateImage').click(); true");

  const std::string gen = "/v1/images/generations";
  ASSERT_TRUE(svc_.wait_for("POST", gen, 1, std::chrono::seconds(30)))
      << "no image was asked for; alerts: " << eval("JSON.stringify(window.__alerts)");
  const auto sent = svc_.requests("POST", gen).front();
  EXPECT_EQ(sent.header("Authorization").value_or(""), "Bearer vt-image-key");
  EXPECT_EQ(sent.json_body().value("prompt", ""), kPrompt);
  EXPECT_EQ(sent.json_body().value("n", 0), 1);

  // The push shows the picture in the image stage.
  const auto pushed = session_->page().wait_for(
      "!!(window.__pushed && document.getElementById('mainImageDisplay').src.startsWith("
      "location.origin + '/image?file='))",
      true, kWaits.push);
  ASSERT_EQ(pushed.value, true) << "the finished image never reached the stage";
  const json entry = eval("window.__pushed");
  const std::string id = entry.value("id", "");
  ASSERT_EQ(id.rfind("vemto_img_", 0), 0u) << entry.dump();

  // The file and the history file.
  const std::string file = entry.value("file_path", "");
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(out_dir_));
  EXPECT_EQ(read_file(file), fake::fake_picture(fake::PictureKind::Png));
  EXPECT_EQ(entry.value("file_name", ""), id + ".png");
  const json hist = read_json(home_.data_folder() + "/vemto_image_jobs.json");
  ASSERT_TRUE(hist.is_array() && !hist.empty()) << "no image history file entry";
  EXPECT_EQ(hist[0], entry);

  // The picture is drawn in the stage.
  EXPECT_EQ(session_->page()
                .wait_for("(() => { const i = document.getElementById('mainImageDisplay');"
                          " return i.complete && i.naturalWidth > 0; })()",
                          true, kWaits.push)
                .value,
            true);
  EXPECT_EQ(eval("document.getElementById('imageStageTitle').textContent.includes('Ngọn hải "
                 "đăng')"),
            true);

  // The next poll lists it in the gallery with its card; the screenshot shows both.
  const std::string card =
      "([...document.querySelectorAll('#galleryView .card-prompt')].find((p) => "
      "p.textContent.includes('Ngọn hải đăng')) || null)";
  ASSERT_EQ(session_->page()
                .wait_for("STATE.imageHistory.some((e) => e && e.id === " + json(id).dump() +
                              " && e.has_file) && !!" + card,
                          true, kPoll)
                .value,
            true)
      << "the gallery never listed the image";
  EXPECT_TRUE(screenshot(session_->window(), kArtifacts + "/image_tab_result.png"));

  // "🎬 Sang Video" hands the picture to the video form.
  const json clicked =
      eval("(() => { const p = " + card +
           "; const root = p.parentElement;"
           " const b = [...root.querySelectorAll('button')].find((x) => x.textContent === '🎬 Sang "
           "Video');"
           " if (!b) return false; b.click(); return true; })()");
  ASSERT_EQ(clicked, true) << "the card has no send button";
  EXPECT_EQ(eval("STATE.videoImages.length > 0 ? STATE.videoImages[0].url : null"),
            eval("STATE.imageHistory.find((e) => e.id === " + json(id).dump() + ").image_url"));
  EXPECT_EQ(eval("document.getElementById('useImages').checked"), true);
  EXPECT_EQ(eval("document.getElementById('tabNavVideo').classList.contains('active')"), true);
  EXPECT_EQ(eval("JSON.stringify(window.__alerts)"), "[]");
}

}  // namespace
}  // namespace vemto::e2e

// An image made from the page of the real program against the fake service: the saved
// picture, its history entry, the push into the image stage, the gallery card and its
// way into the video form; a screenshot of the image tab with the result.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/image_routes.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kTitle = "Vemto Video Studio 2.5.0";
const std::string kPrompt = "Ngọn hải đăng trên vách đá lúc bình minh";
constexpr auto kPoll = std::chrono::seconds(10);  // a few of the page's 2 s polls

bool screenshot(unsigned long id, const std::string& path) {
  fs::remove(path);
  const std::string cmd =
      "import -window " + std::to_string(id) + " '" + path + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 && fs::exists(path) && fs::file_size(path) > 0;
}

std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ImageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    inspector_port_ = free_port();
    out_dir_ = home_.root + "/Ảnh của tôi/Vemto Studio";
    fs::create_directories(home_.data_folder());
    std::ofstream(home_.data_folder() + "/vemto_video_config.json")
        << json{{"out_dir", out_dir_}}.dump(2);
    // A little time at the service, so the button's state can be seen while it waits.
    fake::set_image_answer(svc_, {{"kind", "png"}, {"field", "b64_json"}, {"delay_ms", 400}});
  }

  void TearDown() override {
    if (window_ && proc_ && proc_->running()) request_close(window_);
    if (proc_) proc_->wait_exit(kWaits.exit);
  }

  void start() {
    proc_ = std::make_unique<StudioProcess>(kStudioExe, std::vector<std::string>{},
                                            home_.env(svc_.url(), inspector_port_),
                                            kArtifacts + "/image_e2e.log");
    auto win = wait_for_window(kTitle, kWaits.window);
    ASSERT_TRUE(win) << "no studio window";
    window_ = win->id;
    page_ = Inspector::connect(inspector_port_, "http://127.0.0.1:", kWaits.page);
    ASSERT_TRUE(page_) << "the studio page was never listed";
    ASSERT_EQ(page_
                  ->wait_for("typeof STATE === 'object' && STATE.modelsVersion !== undefined", true,
                             kWaits.page)
                  .value,
              true)
        << "the page never finished its start-up";
  }

  json eval(const std::string& expr) {
    const auto r = page_->evaluate(expr);
    EXPECT_TRUE(r.ok) << expr << ": " << r.error;
    return r.value;
  }

  fake::FakeService svc_;
  ScratchHome home_;
  std::string out_dir_;
  int inspector_port_ = 0;
  unsigned long window_ = 0;
  std::unique_ptr<StudioProcess> proc_;
  std::unique_ptr<Inspector> page_;
};

TEST_F(ImageE2E, AnImageMadeFromThePageIsSavedShownListedAndSentToTheVideoForm) {
  ASSERT_NO_FATAL_FAILURE(start());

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
  const auto pushed = page_->wait_for(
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
  EXPECT_EQ(read_bytes(file), fake::fake_picture(fake::PictureKind::Png));
  EXPECT_EQ(entry.value("file_name", ""), id + ".png");
  const json hist =
      json::parse(read_bytes(home_.data_folder() + "/vemto_image_jobs.json"), nullptr, false);
  ASSERT_TRUE(hist.is_array() && !hist.empty()) << "no image history file entry";
  EXPECT_EQ(hist[0], entry);

  // The picture is drawn in the stage.
  EXPECT_EQ(page_
                ->wait_for("(() => { const i = document.getElementById('mainImageDisplay');"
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
  ASSERT_EQ(page_
                ->wait_for("STATE.imageHistory.some((e) => e && e.id === " + json(id).dump() +
                               " && e.has_file) && !!" + card,
                           true, kPoll)
                .value,
            true)
      << "the gallery never listed the image";
  EXPECT_TRUE(screenshot(window_, kArtifacts + "/image_tab_result.png"));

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

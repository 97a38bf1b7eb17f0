// The poll's lists (the gallery's, the log lines, the catalogues) cross the bridge only
// when they changed: in the real program an unchanged poll hands the page the lists it
// already holds, and a file that changes afterwards still shows in its card at the next
// poll.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/media_home.h"
#include "tests/e2e/studio_session.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kNextPolls = std::chrono::seconds(8);  // the page polls every 2 s

// The meta line of the card whose prompt reads `prompt` ("" when there is no such card).
std::string card_meta(const std::string& prompt) {
  return "(() => { const c = [...document.querySelectorAll('#galleryView .media-card')].find("
         "(c) => c.querySelector('.card-prompt').textContent === " +
         json(prompt).dump() + "); return c ? c.querySelector('.card-meta').textContent : ''; })()";
}

TEST(PollListsE2E, AnUnchangedPollKeepsTheListsAndAChangedFileStillShows) {
  fake::FakeService svc;
  ScratchHome home;
  const std::string out = home.root + "/Phim/Vemto";
  fs::create_directories(out);
  const std::string clip = out + "/video_bien.mp4", other = out + "/video_nui.mp4";
  write_bytes(clip, std::string(2048, 'v'));
  write_bytes(other, std::string(2048, 'v'));
  const json videos = {
      video_entry("video_bien", "completed", 100, "2025-06-02 09:00", "Sóng biển", clip),
      video_entry("video_nui", "completed", 100, "2025-06-01 09:00", "Núi mờ sương", other),
  };
  write_studio_data(home, out, videos, json::array());

  StudioSession session(home, svc.url(), "poll_lists");
  ASSERT_EQ(session.failure(), "");
  Inspector& page = session.page();
  ASSERT_EQ(
      page.wait_for("document.querySelectorAll('#galleryView .media-card').length", 2, kNextPolls)
          .value,
      2);

  // Two polls in a row with nothing changed: the second brings the very lists of the first.
  const auto same = page.evaluate_await(
      "(async () => { const a = await window.studio.api.poll_state();"
      " const b = await window.studio.api.poll_state();"
      " return [a.video_history === b.video_history, a.image_history === b.image_history,"
      " b.video_history.length, Object.keys(b).join(',')]; })()");
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(same.value[0], true);
  EXPECT_EQ(same.value[1], true);
  EXPECT_EQ(same.value[2], 2);
  EXPECT_EQ(same.value[3],
            "wallet,update_info,update_download,video_history,image_history,logs,has_session,"
            "email,models_version,video_models,image_models");

  // The log lines and the catalogues stay in the page likewise while they read the same
  // (the start-up work may still be logging: two polls that read alike are waited for).
  const auto kept = page.evaluate_await(
      "(async () => { for (let i = 0; i < 20; i++) {"
      " const a = await window.studio.api.poll_state();"
      " const b = await window.studio.api.poll_state();"
      " const text = (p) => JSON.stringify([p.logs, p.video_models, p.image_models]);"
      " if (text(a) !== text(b)) continue;"
      " return [a.logs === b.logs, a.video_models === b.video_models,"
      " a.image_models === b.image_models, b.logs.length > 0,"
      " Object.keys(b.video_models).length > 0]; }"
      " return 'the log never stood still'; })()");
  ASSERT_TRUE(kept.ok) << kept.error;
  EXPECT_EQ(kept.value, json::parse("[true, true, true, true, true]"));

  // Now the file grows and a new one lands: the next polls show both.
  const std::string meta = card_meta("Sóng biển");
  EXPECT_EQ(page.evaluate(meta).value.get<std::string>().find("MB"), std::string::npos);
  std::ofstream(clip, std::ios::binary | std::ios::app) << std::string((3 << 20) + (1 << 19), 'w');
  write_bytes(out + "/tu_dien_thoai.mp4", std::string(4096, 'p'));
  EXPECT_EQ(page.wait_for(meta + ".endsWith('· 3.5MB')", true, kNextPolls).value, true)
      << page.evaluate(meta).value;
  EXPECT_EQ(
      page.wait_for("document.querySelectorAll('#galleryView .media-card').length", 3, kNextPolls)
          .value,
      3);
  EXPECT_EQ(page.evaluate("document.getElementById('totalMediaCount').textContent").value, "3");
}

}  // namespace
}  // namespace vemto::e2e

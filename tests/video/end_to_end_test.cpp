// One video job through the page's operations, from the form to the gallery entry.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/page_api.h"
#include "core/url.h"
#include "tests/fake_service/tiny_mp4.h"
#include "tests/video/video_fixture.h"

namespace vemto {
namespace {

// Drives a video job only through call_page_operation, the way the page does, and follows it from
// form to deleted gallery entry. The submit call returns while a tracker still polls the fake
// service, so the test waits for the completion script and then for quiet before it reads request
// counts, the file, the polled state and the log. A second test checks which backend names the
// page may call at all.
TEST_F(VideoBackendTest, FormToGalleryThroughThePageCalls) {
  RecordingWindow win;
  b->window = &win;
  // Set before the state is polled, because the entry's video_url is built with this port.
  b->port = 4567;

  json f = form({{"seconds", 5}, {"aspect_ratio", "9:16"}});
  // The preview sends nothing: the single POST counted below belongs to the submission.
  json preview = call_page_operation(*b, "preview_video_payload", json::array({f}));
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  ASSERT_EQ(call_page_operation(*b, "submit_video", json::array({f})), json({{"ok", true}}));

  // The script can arrive while the tracker is still finishing, so quiet() must follow before the
  // counters and the log are read.
  ASSERT_TRUE(eventually([&] { return !win.scripts().empty(); }));
  ASSERT_TRUE(quiet());
  const std::string id = "video_fake_0001";
  EXPECT_EQ(win.scripts(),
            std::vector<std::string>{"window.onVideoCompleted && window.onVideoCompleted(\"" + id +
                                     "\")"});
  // Created, two polls in progress, the third completed, then the content.
  EXPECT_EQ(svc.count("POST", "/v1/videos"), 1u);
  EXPECT_EQ(svc.count("GET", "/v1/videos/" + id), 3u);
  EXPECT_EQ(svc.count("GET", "/v1/videos/" + id + "/content"), 1u);

  const std::string file = out_dir() + "/" + id + ".mp4";
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), fake::tiny_mp4());

  json state = call_page_operation(*b, "poll_state", json::array());
  ASSERT_TRUE(state["video_history"].is_array());
  ASSERT_EQ(state["video_history"].size(), 1u);
  json e = state["video_history"][0];
  EXPECT_EQ(e["id"], id);
  EXPECT_EQ(e["status"], "completed");
  EXPECT_EQ(e["progress"], 100);
  // The form gave the number 5; the entry holds it as text.
  EXPECT_EQ(e["seconds"], "5");
  EXPECT_EQ(e["aspect_ratio"], "9:16");
  EXPECT_EQ(e["has_file"], true);
  EXPECT_EQ(e["file_path"], file);
  EXPECT_EQ(e["video_url"], "http://127.0.0.1:4567/video?file=" + percent_encode(file, true));
  EXPECT_EQ(e["tracking"], false);

  const auto got = lines();
  // The number of lines in between is left open, so the first two are read from the front and the
  // last two from the back. Four is the least that keeps them distinct, and it keeps the unsigned
  // size() - 2 from wrapping.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0], "info: Đang gửi yêu cầu POST /v1/videos (vemto/seedance-2.5, 5s)...");
  EXPECT_EQ(got[1], "success: Đã khởi tạo tác vụ video: " + id + " (trạng thái=queued)");
  EXPECT_EQ(got[got.size() - 2],
            "success: Video " + id + " đã hoàn tất 100%! Đang tải file MP4...");
  EXPECT_EQ(got.back(), "success: ✅ Đã lưu video thành công: " + file);
  // One refresh after the creation, one at the tracker's end.
  EXPECT_EQ(probe->fetch_wallet_quiet_calls.load(), 2);

  // The gallery's delete takes the entry (and here the file) away.
  json del = call_page_operation(*b, "delete_history_item", json::array({id, true}));
  // The answer carries the remaining list, and this was the only job.
  EXPECT_EQ(del["video_history"], json::array());
  EXPECT_FALSE(std::filesystem::exists(file));
  b->window = nullptr;
}

TEST_F(VideoBackendTest, PageTableHoldsTheVideoOperations) {
  for (const char* name : {"preview_video_payload", "submit_video", "resume_job", "cancel_job_api",
                           "delete_history_item"})
    EXPECT_TRUE(is_page_operation(name)) << name;
  // These names must stay out of the page's reach; _start_track, for one, is a backend method that
  // the job tests call directly.
  for (const char* name : {"stop_job_tracking", "_start_track", "build_video_payload"})
    EXPECT_FALSE(is_page_operation(name)) << name;
  // An unknown id is refused by the operation itself, so this shows that the name is not just
  // listed but also dispatched with its arguments.
  EXPECT_EQ(call_page_operation(*b, "cancel_job_api", json::array({"none"}))["ok"], false);
}

}  // namespace
}  // namespace vemto

// The media server bound to a real backend: its output folder, its page and the paths
// its job histories name.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <chrono>
#include <thread>

#include "backend/backend_fixture.h"
#include "core/constants.h"
#include "media_server_client.h"
#include "shell/media_backend.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using media_test::encode_path;
using media_test::get;

class MediaServerBackend : public testing::BackendTest {};

TEST_F(MediaServerBackend, ServesTheHistoriesAfterTheFolderChanged) {
  const fs::path old_dir = root / "old", new_dir = root / "new", other = root / "other";
  testing::write_text(old_dir / "job1.mp4", "old video");
  testing::write_text(old_dir / "pic.png", "old image");
  testing::write_text(old_dir / "forgotten.mp4", "not in any history");
  testing::write_text(other / "stray.png", "stray");
  fs::create_directories(new_dir);
  // The server keeps the backend for the rest of the process.
  StudioBackend* backend = make().release();
  backend->hist.change([&](json& list) {
    list = json::array({json{{"id", "job1"}, {"file_path", (old_dir / "job1.mp4").string()}},
                        json{{"id", "job2"}}, json{{"id", "job3"}, {"file_path", 5}}});
  });
  backend->image_hist.change([&](json& list) {
    list = json::array(
        {json{{"id", "pic"}, {"file_path", (old_dir / "pic.png").string()}}, json("not a record")});
  });
  backend->out_dir.set(new_dir.string());
  const int port = start_backend_media_server(*backend);

  EXPECT_EQ(get(port, "/").body, studio_html());
  EXPECT_EQ(get(port, "/video?file=" + encode_path((old_dir / "job1.mp4").string())).body,
            "old video");
  EXPECT_EQ(get(port, "/image?file=" + encode_path((old_dir / "pic.png").string())).body,
            "old image");
  EXPECT_EQ(get(port, "/video?file=" + encode_path((old_dir / "forgotten.mp4").string())).status,
            404);
  EXPECT_EQ(get(port, "/image?file=" + encode_path((other / "stray.png").string())).status, 404);

  // The next request sees a new output folder at once.
  backend->out_dir.set(other.string());
  EXPECT_EQ(get(port, "/image?file=stray.png").body, "stray");
}

// The studio's server makes the cards' thumbnails into the cache folder beside the web
// view's, and answers with them once made.
TEST_F(MediaServerBackend, CardsGetThumbnailsKeptInTheCacheFolder) {
  ASSERT_EQ(VIPS_INIT("media_server_backend_test"), 0);
  fs::create_directories(root / "out");
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_black(&img, 1200, 900, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(img, (root / "out" / "pic.png").c_str(), nullptr), 0);
  g_object_unref(img);
  StudioBackend* backend = make().release();
  backend->out_dir.set((root / "out").string());
  const int port = start_backend_media_server(*backend);

  const std::string target = "/thumb?file=" + encode_path((root / "out" / "pic.png").string());
  // Made in the background while the request waits for it; past that wait (a very busy
  // machine) the whole picture answers and a later request gets it.
  media_test::HttpAnswer a;
  for (int i = 0; i < 600; ++i) {
    a = get(port, target);
    if (a.header("Content-Type") == "image/jpeg") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(THUMB_CACHE_DIR, WEBVIEW_STORE + "/cache/thumbnails");
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(THUMB_CACHE_DIR))
    kept.push_back(e.path().filename().string());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_text(fs::path(THUMB_CACHE_DIR) / kept[0]), a.body);
}

}  // namespace
}  // namespace vemto

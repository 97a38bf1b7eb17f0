// References to this machine in video forms: the studio's own media addresses become
// "data:" URIs of the files the media server serves; every other loopback address is
// refused before anything is sent.
#include "video/local_refs.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/logo.h"
#include "core/url.h"
#include "tests/video/video_fixture.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

constexpr int kPort = 4711;

class LocalRefsTest : public VideoBackendTest {
 protected:
  void SetUp() override {
    VideoBackendTest::SetUp();
    b->port = kPort;
    write(out_dir() + "/ref.txt", "ảnh trong thư mục lưu");
    write(out_dir() + "/clip.mp4", "not really a video");
    write(path("elsewhere/kept.txt"), "ảnh ở thư mục cũ");
    write(path("elsewhere/stranger.txt"), "không ai nhắc tới");
    std::lock_guard<std::mutex> g(b->_lock);
    b->image_hist.push_back(json{{"id", "img1"}, {"file_path", path("elsewhere/kept.txt")}});
  }

  static void write(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  static std::string media(const std::string& route, const std::string& file, int port = kPort) {
    return "http://127.0.0.1:" + std::to_string(port) + route + percent_encode(file, true);
  }

  static std::string uri_of(const std::string& file) {
    auto [mime, bytes] = StudioBackend::_read_image_compressed(file);
    return "data:" + mime + ";base64," + base64_encode(bytes);
  }

  static json image_form(const std::string& url) {
    json f = form();
    f["use_images"] = true;
    f["images"] = json::array({{{"name", "a"}, {"url", url}}});
    return f;
  }

  // The body the service received for one accepted submission.
  json sent_body() {
    EXPECT_TRUE(svc.wait_for("POST", "/v1/videos", 1));
    auto reqs = svc.requests("POST", "/v1/videos");
    return reqs.empty() ? json() : reqs.back().json_body();
  }
};

TEST_F(LocalRefsTest, ImageReferencesByAddress) {
  const std::string in_out = out_dir() + "/ref.txt";
  struct Row {
    std::string name, url;
    std::string sent;   // the url the service receives; empty: refused
    std::string error;  // the refusal, when refused
  } rows[] = {
      {"OutputFolderFileByPath", media("/image?file=", in_out), uri_of(in_out), ""},
      {"OutputFolderFileByName", media("/image?file=", "ref.txt"), uri_of(in_out), ""},
      {"VideoRoute", media("/video?file=", out_dir() + "/clip.mp4"),
       uri_of(out_dir() + "/clip.mp4"), ""},
      {"FileAnEarlierFolderHeld", media("/image?file=", path("elsewhere/kept.txt")),
       uri_of(path("elsewhere/kept.txt")), ""},
      {"WebAddressLeftAlone", "https://cdn.example/a.png", "https://cdn.example/a.png", ""},
      {"LookalikeHostLeftAlone", "http://127.0.0.1.example.com/a.png",
       "http://127.0.0.1.example.com/a.png", ""},
      {"FileNoHistoryNames", media("/image?file=", path("elsewhere/stranger.txt")), "",
       "Ảnh tham chiếu " + path("elsewhere/stranger.txt") +
           " không còn trong thư mục lưu hay lịch sử của studio. Hãy chọn lại ảnh."},
      {"FileGone", media("/image?file=", out_dir() + "/gone.png"), "",
       "Ảnh tham chiếu " + out_dir() + "/gone.png" +
           " không còn trong thư mục lưu hay lịch sử của studio. Hãy chọn lại ảnh."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    svc.clear_log();
    json answer = b->submit_video(image_form(r.url));
    if (r.sent.empty()) {
      EXPECT_EQ(answer, json({{"ok", false}, {"error", r.error}}));
      continue;
    }
    ASSERT_EQ(answer, json({{"ok", true}}));
    EXPECT_EQ(sent_body()["input_reference"], json({{"image_url", r.sent}}));
  }
  EXPECT_TRUE(quiet());
}

// Loopback addresses that name no file the studio serves, in every field that reaches
// the service: each one is refused and nothing is sent.
TEST_F(LocalRefsTest, OtherLoopbackAddressesAreRefused) {
  auto refusal = [](const std::string& url) {
    return "Liên kết " + url +
           " trỏ vào chính máy này nên dịch vụ không đọc được. Hãy chọn ảnh từ máy, dùng ảnh "
           "trong thư viện của studio hoặc một URL công khai (https://...).";
  };
  const std::string own_page = "http://127.0.0.1:" + std::to_string(kPort) + "/?file=ref.txt";
  const std::string other_port = media("/image?file=", "ref.txt", kPort + 1);
  const std::string by_name = "http://localhost:" + std::to_string(kPort) + "/image?file=ref.txt";
  const std::string loopback_addresses[] = {
      own_page,
      other_port,
      by_name,
      "http://127.8.9.10/a.png",
      "HTTPS://LOCALHOST./a.png",
      "http://cdn.localhost/a.png",
      "http://[::1]:8080/a.png",
      "http://[::ffff:127.0.0.1]/a.png",
      "http://user@127.0.0.1/a.png",
      "http://2130706433/a.png",
      "http://0x7f.1/a.png",
      "http:\\\\127.0.0.1\\a.png",
  };
  for (const auto& url : loopback_addresses) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(is_loopback_address(url));
    EXPECT_EQ(b->submit_video(image_form(url)), json({{"ok", false}, {"error", refusal(url)}}));
    EXPECT_EQ(b->preview_video_payload(image_form(url)),
              json({{"ok", false}, {"error", refusal(url)}}));
  }

  // The same rule for the fields the studio does not rewrite.
  const std::string lo = "http://127.0.0.1:9/v.mp4";
  json source = form({{"input_video_on", true}, {"input_video", lo}});
  source["model"] = "google-omni-flash";
  json extra =
      form({{"extra_on", true}, {"extra", R"({"callback": {"url": "http://localhost/x"}})"}});
  json audio = form({{"reference_audios_on", true}, {"reference_audios", "http://[::1]/a.mp3"}});
  EXPECT_EQ(b->submit_video(source)["error"], refusal(lo));
  EXPECT_EQ(b->submit_video(extra)["error"], refusal("http://localhost/x"));
  EXPECT_EQ(b->submit_video(audio)["error"], refusal("http://[::1]/a.mp3"));

  EXPECT_EQ(svc.count("POST", "/v1/videos"), 0u);
  for (const char* plain : {"https://example.com/a.png", "http://10.0.0.1/a.png", "data:,x",
                            "http://[::2]/a", "http://localhostx/a"})
    EXPECT_FALSE(is_loopback_address(plain)) << plain;
}

TEST_F(LocalRefsTest, LastFrameByAddressIsReplacedToo) {
  const std::string in_out = out_dir() + "/ref.txt";
  json f = image_form("https://cdn.example/first.png");
  f["opts"] = {{"last_frame_on", true}, {"last_frame", " " + media("/image?file=", in_out) + " "}};
  // A text file gives a "data:text/..." URI, which the last-frame rule refuses like any
  // other non-picture: the replacement happens before the rules.
  EXPECT_EQ(b->preview_video_payload(f)["error"],
            "Khung cuối (last_frame) phải là URL ảnh (https://...) hoặc data URI.");

  const std::string pic = out_dir() + "/pic.png";
  ASSERT_EQ(std::system(("convert -size 4x3 xc:red " + pic).c_str()), 0);
  f["opts"]["last_frame"] = media("/image?file=", "pic.png");
  ASSERT_EQ(b->submit_video(f), json({{"ok", true}}));
  EXPECT_EQ(sent_body()["last_frame"], json({{"image_url", uri_of(pic)}}));
  EXPECT_TRUE(quiet());
}

TEST_F(LocalRefsTest, SizeLimitCountsTheReplacedFile) {
  MAX_BODY_MB = 1;
  write(out_dir() + "/big.txt", std::string(800 * 1024, 'x'));  // 1,092,267 bytes as base64
  const json f = image_form(media("/image?file=", "big.txt"));
  EXPECT_EQ(b->preview_video_payload(f)["error"],
            "Kích thước dữ liệu (1.04 MB) vượt quá giới hạn 1 MB.");
  EXPECT_EQ(b->submit_video(f)["error"], "Kích thước dữ liệu (1.04 MB) vượt quá giới hạn 1 MB.");

  MAX_BODY_MB = 20;
  json shown = b->preview_video_payload(f);
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  EXPECT_NE(shown["json"].get<std::string>().find("\"image_url\": \"data:text/plain;base64,eHh4"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(shown["size_mb"].get<double>(), 1.04);
  EXPECT_EQ(svc.count("POST", "/v1/videos"), 0u);
}

}  // namespace
}  // namespace vemto

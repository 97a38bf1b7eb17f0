// References to this machine in video forms: the studio's own media addresses become
// "data:" URIs of the pictures the media server serves; every other loopback address
// among the reference images and the last frame is refused before anything is sent.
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

// Submits and previews forms that hold loopback addresses, and checks what the fake service
// receives or which refusal comes back. The port below is given to the backend and also built into
// the test addresses, which is how the backend can recognise its own media links. Such a link is
// turned into a file path, the file is checked and its bytes replace the link. Pictures with other
// loopback addresses stop the form before any request, while the same text in non-picture fields
// passes unchanged.
constexpr int kPort = 4711;

class LocalRefsTest : public VideoBackendTest {
 protected:
  // The base set-up runs first because the code after it uses b and out_dir().
  void SetUp() override {
    VideoBackendTest::SetUp();
    b->port = kPort;
    // Pictures by their names (the codec cannot read these bytes, so they go as they are).
    write(out_dir() + "/ref.png", "ảnh trong thư mục lưu");
    write(out_dir() + "/notes.txt", "không phải ảnh");
    write(out_dir() + "/clip.mp4", "not really a video");
    write(path("elsewhere/kept.png"), "ảnh ở thư mục cũ");
    write(path("elsewhere/stranger.png"), "không ai nhắc tới");
    // Only kept.png is entered in the image history. stranger.png lies in the same folder, so that
    // entry alone decides that one is accepted and the other refused.
    b->image_hist.change([&](json& list) {
      list.push_back(json{{"id", "img1"}, {"file_path", path("elsewhere/kept.png")}});
    });
  }

  static void write(const std::string& p, const std::string& text) {
    // The parent folder is made first, since an ofstream does not create one and would fail
    // without a word. The temporary stream closes at the end of its statement, so the bytes are on
    // hand for the backend at once.
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Builds an address as the studio's own media server has it; a different port makes it a foreign
  // loopback address.
  static std::string media(const std::string& route, const std::string& file, int port = kPort) {
    return "http://127.0.0.1:" + std::to_string(port) + route + percent_encode(file, true);
  }

  // Uses the backend's own reader, so the expected URI follows whatever that reader makes of the
  // file. These tests check which file is sent, not how it is compressed.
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
    // The POST leaves after submit_video has returned, so it must be awaited. The newest request
    // is taken; callers that submit repeatedly clear the log first.
    EXPECT_TRUE(svc.wait_for("POST", "/v1/videos", 1));
    auto reqs = svc.requests("POST", "/v1/videos");
    return reqs.empty() ? json() : reqs.back().json_body();
  }
};

// Two conditions are tested apart: the file must be in the output folder or named in a history,
// and it must be a picture. notes.txt meets only the first, stranger.png only the second.
TEST_F(LocalRefsTest, ImageReferencesByAddress) {
  const std::string in_out = out_dir() + "/ref.png";
  auto no_picture = [](const std::string& file) {
    return "Không đọc được ảnh tham chiếu " + file + ": không phải tệp ảnh";
  };
  struct Row {
    std::string name, url;
    std::string sent;   // the url the service receives; empty: refused
    std::string error;  // the refusal, when refused
  } rows[] = {
      {"OutputFolderFileByPath", media("/image?file=", in_out), uri_of(in_out), ""},
      {"OutputFolderFileByName", media("/image?file=", "ref.png"), uri_of(in_out), ""},
      {"VideoIsNoPicture", media("/video?file=", out_dir() + "/clip.mp4"), "",
       no_picture(out_dir() + "/clip.mp4")},
      {"TextFileIsNoPicture", media("/image?file=", "notes.txt"), "",
       no_picture(out_dir() + "/notes.txt")},
      {"FileAnEarlierFolderHeld", media("/image?file=", path("elsewhere/kept.png")),
       uri_of(path("elsewhere/kept.png")), ""},
      {"WebAddressLeftAlone", "https://cdn.example/a.png", "https://cdn.example/a.png", ""},
      {"LookalikeHostLeftAlone", "http://127.0.0.1.example.com/a.png",
       "http://127.0.0.1.example.com/a.png", ""},
      {"FileNoHistoryNames", media("/image?file=", path("elsewhere/stranger.png")), "",
       "Ảnh tham chiếu " + path("elsewhere/stranger.png") +
           " không còn trong thư mục lưu hay lịch sử của studio. Hãy chọn lại ảnh."},
      {"FileGone", media("/image?file=", out_dir() + "/gone.png"), "",
       "Ảnh tham chiếu " + out_dir() + "/gone.png" +
           " không còn trong thư mục lưu hay lịch sử của studio. Hãy chọn lại ảnh."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Without this, the POST of an earlier accepted row would be counted against a refused one, or
    // satisfy the wait in sent_body() too early.
    svc.clear_log();
    json answer = b->submit_video(image_form(r.url));
    if (r.sent.empty()) {
      EXPECT_EQ(answer, json({{"ok", false}, {"error", r.error}}));
      EXPECT_EQ(svc.count("POST", "/v1/videos"), 0u);
      continue;
    }
    ASSERT_EQ(answer, json({{"ok", true}}));
    EXPECT_EQ(sent_body()["input_reference"], json({{"image_url", r.sent}}));
  }
  EXPECT_TRUE(quiet());
}

// Loopback addresses that name no file the studio serves, as reference images: each one
// is refused and nothing is sent.
TEST_F(LocalRefsTest, OtherLoopbackAddressesAreRefused) {
  auto refusal = [](const std::string& url) {
    return "Liên kết " + url +
           " trỏ vào chính máy này nên dịch vụ không đọc được. Hãy chọn ảnh từ máy, dùng ảnh "
           "trong thư viện của studio hoặc một URL công khai (https://...).";
  };
  // Right host and port, but the route is not a media route.
  const std::string own_page = "http://127.0.0.1:" + std::to_string(kPort) + "/?file=ref.png";
  const std::string other_port = media("/image?file=", "ref.png", kPort + 1);
  // Port, route and file are all right here; only the host is spelled localhost, and that is
  // enough for a refusal.
  const std::string by_name = "http://localhost:" + std::to_string(kPort) + "/image?file=ref.png";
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
    // The preview gives the same refusal, so the user sees it before submitting.
    EXPECT_EQ(b->preview_video_payload(image_form(url)),
              json({{"ok", false}, {"error", refusal(url)}}));
  }

  // A picture field the extra object sets is a picture all the same.
  json extra = form({{"extra_on", true},
                     {"extra", R"({"input_reference": {"image_url": "http://localhost/x.png"}})"}});
  EXPECT_EQ(b->submit_video(extra)["error"], refusal("http://localhost/x.png"));

  EXPECT_EQ(svc.count("POST", "/v1/videos"), 0u);
  // Near misses that must pass: a private address that is not loopback, a URI without a host, the
  // IPv6 address next to ::1 and a name that merely starts with localhost.
  for (const char* plain : {"https://example.com/a.png", "http://10.0.0.1/a.png", "data:,x",
                            "http://[::2]/a", "http://localhostx/a"})
    EXPECT_FALSE(is_loopback_address(plain)) << plain;
}

// Loopback text in the fields that are no pictures is the user's own: the prompt, the
// extra fields, the audio and source-video links reach the service as written.
TEST_F(LocalRefsTest, LoopbackTextOutsideThePicturesIsSentAsWritten) {
  struct Row {
    std::string name;
    json form;
    std::string key;  // the body key that carries it
    json sent;
  };
  json prompt = form();
  prompt["prompt"] = "http://localhost:3000 logo xoay tròn";
  json source = form({{"input_video_on", true}, {"input_video", "http://127.0.0.1:9/v.mp4"}});
  source["model"] = "google-omni-flash";
  // The audio link is typed as plain text and arrives as a list of one; the link inside it is
  // unchanged.
  const Row rows[] = {
      {"Prompt", prompt, "prompt", "http://localhost:3000 logo xoay tròn"},
      {"Extra",
       form({{"extra_on", true}, {"extra", R"({"callback_url":"http://127.0.0.1:8080/hook"})"}}),
       "callback_url", "http://127.0.0.1:8080/hook"},
      {"SourceVideo", source, "input_video", "http://127.0.0.1:9/v.mp4"},
      {"ReferenceAudio",
       form({{"reference_audios_on", true}, {"reference_audios", "http://[::1]/a.mp3"}}),
       "reference_audios", json::array({"http://[::1]/a.mp3"})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Makes sure that sent_body() reads this row's request and not the one before.
    svc.clear_log();
    ASSERT_EQ(b->submit_video(r.form), json({{"ok", true}}));
    EXPECT_EQ(sent_body()[r.key], r.sent);
  }
}

TEST_F(LocalRefsTest, LastFrameByAddressIsReplacedToo) {
  const std::string text_file = out_dir() + "/notes.txt";
  // The first image is a public address that needs no replacing, so the error below can only come
  // from the last frame.
  json f = image_form("https://cdn.example/first.png");
  // The spaces around the address must be dropped before it is recognised; the error names the
  // bare file path.
  f["opts"] = {{"last_frame_on", true},
               {"last_frame", " " + media("/image?file=", text_file) + " "}};
  EXPECT_EQ(b->preview_video_payload(f)["error"],
            "Không đọc được ảnh tham chiếu " + text_file + ": không phải tệp ảnh");

  const std::string pic = out_dir() + "/pic.png";
  // Calls ImageMagick's convert to make a real 4x3 PNG, so the program must be installed where the
  // tests run.
  ASSERT_EQ(std::system(("convert -size 4x3 xc:red " + pic).c_str()), 0);
  f["opts"]["last_frame"] = media("/image?file=", "pic.png");
  ASSERT_EQ(b->submit_video(f), json({{"ok", true}}));
  EXPECT_EQ(sent_body()["last_frame"], json({{"image_url", uri_of(pic)}}));
  EXPECT_TRUE(quiet());
}

TEST_F(LocalRefsTest, SizeLimitCountsTheReplacedFile) {
  MAX_BODY_MB = 1;
  write(out_dir() + "/big.png", std::string(800 * 1024, 'x'));  // 1,092,267 bytes as base64
  // The file's own 819,200 bytes are below the limit. Base64 turns every 3 bytes into 4, about
  // 1.09 million in all, and divided by 1,048,576 that gives the 1.04 MB of the message.
  const json f = image_form(media("/image?file=", "big.png"));
  EXPECT_EQ(b->preview_video_payload(f)["error"],
            "Kích thước dữ liệu (1.04 MB) vượt quá giới hạn 1 MB.");
  EXPECT_EQ(b->submit_video(f)["error"], "Kích thước dữ liệu (1.04 MB) vượt quá giới hạn 1 MB.");

  MAX_BODY_MB = 20;
  json shown = b->preview_video_payload(f);
  ASSERT_EQ(shown["ok"], true) << shown.dump();
  // eHh4 is base64 for "xxx", the first three bytes of the file, so the preview shows the replaced
  // content and not the address.
  EXPECT_NE(shown["json"].get<std::string>().find("\"image_url\": \"data:image/png;base64,eHh4"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(shown["size_mb"].get<double>(), 1.04);
  // Covers the whole test: the submission over the limit was stopped before sending, and previews
  // send nothing.
  EXPECT_EQ(svc.count("POST", "/v1/videos"), 0u);
}

}  // namespace
}  // namespace vemto

// The media server's thumbnail route: the card's small picture once it is made, the whole
// picture until then, and the file rules of the picture's own route.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/media_files.h"
#include "image/thumbnail_cache.h"
#include "media_server_client.h"
#include "shell/media_reactor.h"
#include "shell/media_server.h"
#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using media_test::encode_path;
using media_test::get;
using media_test::http_exchange;
using media_test::HttpAnswer;
using media_test::request_text;

constexpr auto kWait = std::chrono::seconds(120);
const std::vector<std::string> kImageHeaders = {"Server", "Date", "Content-Type", "Content-Length",
                                                "Cache-Control"};

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void save_picture(int w, int h, const fs::path& p) {
  VipsImage* img = nullptr;
  ASSERT_EQ(vips_black(&img, w, h, "bands", 3, nullptr), 0);
  ASSERT_EQ(vips_image_write_to_file(img, p.c_str(), nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
}

std::pair<int, int> size_of(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (img == nullptr) return {0, 0};
  std::pair<int, int> wh{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return wh;
}

class MediaThumb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (VIPS_INIT("media_thumb_test") != 0) return;
    temp_ = new testing::TempDir("media_thumb_test");
    out_ = new fs::path(temp_->path() / "out");
    outside_ = new fs::path(temp_->path() / "outside");
    named_ = new std::vector<std::string>;
    cache_ =
        new std::shared_ptr<ThumbnailCache>(std::make_shared<ThumbnailCache>(temp_->str("cache")));
    fs::create_directories(*out_);
    fs::create_directories(*outside_);
    port_ = start_media_server([] { return out_->string(); }, {},
                               [](const std::string& real) {
                                 std::lock_guard<std::mutex> g(named_lock_);
                                 return names_real_path(*named_, real);
                               },
                               {}, *cache_);
  }
  // The server lives on; its folders go.
  static void TearDownTestSuite() { delete temp_; }

  static void name_in_history(const fs::path& p) {
    std::lock_guard<std::mutex> g(named_lock_);
    named_->push_back(p.string());
  }
  static std::string thumb_url(const fs::path& p) {
    return "/thumb?file=" + encode_path(p.string());
  }
  static std::string image_url(const fs::path& p) {
    return "/image?file=" + encode_path(p.string());
  }
  // What the cache keeps for the file at `p`.
  static fs::path cached(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return temp_->path() / "cache" / thumbnail_name(st);
  }

  // Until the thumbnail is there: the picture's own answer, which the web view must not keep.
  static void expect_whole(const HttpAnswer& a, const fs::path& p, const std::string& type) {
    EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(a.header_names(), kImageHeaders);
    EXPECT_EQ(a.header("Content-Type"), type);
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_TRUE(a.body == read_file(p)) << a.body.size() << " bytes";
  }
  static void expect_thumb(const HttpAnswer& a, int w, int h) {
    EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(a.header_names(), kImageHeaders);
    EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
    EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    EXPECT_EQ(size_of(a.body), std::make_pair(w, h));
  }

  static inline testing::TempDir* temp_ = nullptr;
  static inline fs::path* out_ = nullptr;
  static inline fs::path* outside_ = nullptr;
  static inline std::vector<std::string>* named_ = nullptr;
  static inline std::mutex named_lock_;
  static inline std::shared_ptr<ThumbnailCache>* cache_ = nullptr;
  static inline int port_ = 0;
};

// Each step asks once, then again once the maker has had its turn.
TEST_F(MediaThumb, AnswersBeforeAndAfterTheThumbnailIsMade) {
  ASSERT_NE(port_, 0);
  save_picture(1024, 1024, *out_ / "square.png");
  save_picture(800, 400, *out_ / "wide.png");
  save_picture(1000, 500, *outside_ / "kept.png");
  name_in_history(*outside_ / "kept.png");
  save_picture(800, 800, *outside_ / "stranger.png");
  write_file(*out_ / "notes.png", "not a picture");
  write_file(*out_ / "odd.gif", "not a picture either");

  enum Then { Whole, Thumb };
  struct Case {
    const char* what;
    std::function<void()> before;  // what happens to the files first
    std::string target;
    fs::path file;  // the picture that answers
    const char* type;
    Then after;
    int w = 0, h = 0;
  };
  const std::vector<Case> cases = {
      {"a picture of the folder",
       {},
       thumb_url(*out_ / "square.png"),
       *out_ / "square.png",
       "image/png",
       Thumb,
       480,
       240},
      {"by its name alone",
       {},
       "/thumb?file=wide.png",
       *out_ / "wide.png",
       "image/png",
       Thumb,
       480,
       240},
      {"a picture a history names",
       {},
       thumb_url(*outside_ / "kept.png"),
       *outside_ / "kept.png",
       "image/png",
       Thumb,
       480,
       240},
      {"not a picture",
       {},
       thumb_url(*out_ / "notes.png"),
       *out_ / "notes.png",
       "image/png",
       Whole},
      {"not a picture, of no picture type",
       {},
       thumb_url(*out_ / "odd.gif"),
       *out_ / "odd.gif",
       "application/octet-stream",
       Whole},
      {"a changed picture", [] { save_picture(900, 300, *out_ / "square.png"); },
       thumb_url(*out_ / "square.png"), *out_ / "square.png", "image/png", Thumb, 720, 240},
      {"a broken thumbnail file",
       [] {
         const fs::path made = cached(*out_ / "square.png");
         ASSERT_TRUE(fs::exists(made));
         write_file(made, read_file(made).substr(0, 100));
       },
       thumb_url(*out_ / "square.png"), *out_ / "square.png", "image/png", Thumb, 720, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    expect_whole(get(port_, c.target), c.file, c.type);
    ASSERT_TRUE((*cache_)->wait_idle(kWait));
    const HttpAnswer again = get(port_, c.target);
    if (c.after == Whole) {
      expect_whole(again, c.file, c.type);
    } else {
      expect_thumb(again, c.w, c.h);
    }
    // The picture's own address is the whole file, as it always was.
    const HttpAnswer image = get(port_, "/image" + c.target.substr(6));
    EXPECT_EQ(image.header("Cache-Control"), "public, max-age=86400");
    EXPECT_TRUE(image.body == read_file(c.file));
  }
}

// Whatever the picture's route refuses, the thumbnail's refuses alike.
TEST_F(MediaThumb, RefusesWhatThePicturesRouteRefuses) {
  ASSERT_NE(port_, 0);
  save_picture(300, 300, *outside_ / "secret.png");
  fs::create_directories(temp_->path() / "out2");
  save_picture(300, 300, temp_->path() / "out2" / "near.png");
  const std::string other_host = "GET " + thumb_url(*out_ / "square.png") +
                                 " HTTP/1.1\r\nHost: example.com:" + std::to_string(port_) +
                                 "\r\n\r\n";
  const std::string post = request_text(port_, thumb_url(*out_ / "square.png"), {}, "POST");
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"a picture outside the folder", request_text(port_, thumb_url(*outside_ / "secret.png"))},
      {"a folder beside it", request_text(port_, thumb_url(temp_->path() / "out2" / "near.png"))},
      {"a way out of the folder", request_text(port_, "/thumb?file=../outside/secret.png")},
      {"a missing file", request_text(port_, thumb_url(*out_ / "missing.png"))},
      {"no file", request_text(port_, "/thumb?file=")},
      {"no query", request_text(port_, "/thumb")},
      {"a folder", request_text(port_, "/thumb?file=" + encode_path(out_->string()))},
      {"another host", other_host},
      {"another method", post},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string as_image = c.request;
    as_image.replace(as_image.find("/thumb"), 6, "/image");
    const HttpAnswer thumb = http_exchange(port_, c.request);
    const HttpAnswer image = http_exchange(port_, as_image);
    EXPECT_NE(thumb.status, 200);
    EXPECT_EQ(thumb.status_line, image.status_line);
    EXPECT_EQ(thumb.header_names(), image.header_names());
    EXPECT_TRUE(thumb.body == image.body) << thumb.body;
  }
  ASSERT_TRUE((*cache_)->wait_idle(kWait));
  EXPECT_FALSE(fs::exists(cached(*outside_ / "secret.png")));
  EXPECT_EQ(get(port_, "/Thumb?file=square.png").status_line, "HTTP/1.0 404 Not Found");
}

}  // namespace
}  // namespace vemto

namespace vemto {
namespace {

// Listening on a port of its own, so that connections can be queued before any worker
// takes one.
int open_test_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("listener");
  port = ntohs(addr.sin_port);
  return fd;
}

// Requests that wait for their thumbnails must not keep the server from serving others: a
// card's picture in view waits behind a queue of others being made, while the page asks
// for a video, on a new connection or on one taken together with the pictures'.
TEST(MediaThumbWaits, OtherRequestsAreServedWhileThumbnailsAreWaitedFor) {
  if (VIPS_INIT("media_thumb_test") != 0) GTEST_SKIP() << "no libvips";
  for (const bool taken_together : {false, true}) {
    SCOPED_TRACE(taken_together ? "taken with the pictures" : "asked for later");
    testing::TempDir temp("media_thumb_waits");
    const fs::path out = temp.path() / "out";
    fs::create_directories(out);
    // Makes nothing until the test is done asking, or has failed.
    struct Gate {
      std::mutex lock;
      std::condition_variable moved;
      bool open = false;
      void let_through() {
        {
          std::lock_guard<std::mutex> g(lock);
          open = true;
        }
        moved.notify_all();
      }
      ~Gate() { let_through(); }
    };
    auto gate = std::make_shared<Gate>();
    auto maker = [gate](const std::string&) -> std::optional<std::string> {
      std::unique_lock<std::mutex> g(gate->lock);
      gate->moved.wait(g, [&] { return gate->open; });
      return std::nullopt;
    };
    auto cache = std::make_shared<ThumbnailCache>(temp.str("cache"), maker, 64, 100,
                                                  ThumbnailWaits{std::chrono::seconds(60), 64});
    struct OpenAtEnd {
      std::shared_ptr<Gate> gate;
      ~OpenAtEnd() { gate->let_through(); }
    } open_at_end{gate};
    constexpr int kPictures = 8;
    for (int i = 0; i < kPictures; ++i)
      save_picture(64, 64, out / ("p" + std::to_string(i) + ".png"));
    write_file(out / "clip.mp4", "not much of a video");

    int port = 0;
    const int listener = open_test_listener(port);
    const Durations timings;
    auto start = [&] {
      start_media_reactor(
          listener,
          MediaRoutes{
              [out] { return out.string(); }, {}, {}, "127.0.0.1:" + std::to_string(port), cache},
          ConnectionTimings{timings.media_request_head_timeout, timings.media_send_timeout,
                            timings.media_fast_reader_wait, timings.media_head_first_wait,
                            timings.media_close_linger},
          timings.media_accept_retry, timings.media_worker_idle_end);
    };
    if (!taken_together) start();
    // Connected first, their requests sent together, so that a worker takes several at once.
    std::vector<int> waiting;
    for (int i = 0; i < kPictures; ++i) waiting.push_back(media_test::connect_loopback(port));
    for (int i = 0; i < kPictures; ++i)
      media_test::send_all(waiting[i],
                           request_text(port, "/thumb?file=p" + std::to_string(i) + ".png"));
    const int video = media_test::connect_loopback(port);
    if (taken_together) {
      // Queued behind the pictures before the server takes any connection.
      media_test::send_all(video, request_text(port, "/video?file=clip.mp4"));
      start();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      media_test::send_all(video, request_text(port, "/video?file=clip.mp4"));
    }

    // Within the client's read time-out, long before any thumbnail wait ends.
    try {
      EXPECT_EQ(media_test::parse_answer(media_test::read_to_close(video)).status_line,
                "HTTP/1.0 200 OK");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the video waited behind the thumbnails: " << e.what();
    }
    ::close(video);
    gate->let_through();
    for (const int fd : waiting) {
      EXPECT_NE(media_test::read_to_close(fd).find("200 OK"), std::string::npos);
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace vemto

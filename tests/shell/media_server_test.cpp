// The local media server on a real loopback socket.
#include "shell/media_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/media_files.h"
#include "media_server_client.h"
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

// Compared as whole lists, so an additional or missing header fails a test as surely as a wrong
// value does.
const std::vector<std::string> kVideoHeaders = {"Server", "Date", "Content-Type", "Accept-Ranges",
                                                "Content-Length"};
const std::vector<std::string> kPartialHeaders = {
    "Server", "Date", "Content-Type", "Accept-Ranges", "Content-Range", "Content-Length"};

// Each byte depends only on its index and the seed, so a short pattern equals the start of a
// longer one with the same seed. In the 600-byte video byte 100 is 700 % 251 = 198.
std::string pattern(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before a request can ask for it.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// What the backend would hand the server: the folder of the moment and the paths
// the histories name.
struct Backend {
  // Guards both fields below: the tests change them while the server's callbacks may be reading
  // them on another thread.
  std::mutex m;
  std::string out_dir;
  std::vector<std::string> history;

  // Replaces folder and history together, so a request never sees half a change inside the lock.
  // Called with a folder alone, it also forgets the earlier history.
  void set(std::string dir, std::vector<std::string> named = {}) {
    std::lock_guard<std::mutex> g(m);
    out_dir = std::move(dir);
    history = std::move(named);
  }
};

// One server is shared by the tests of this suite. They steer it through backend_, which the
// callbacks read anew when called, so a test can change folder and history without a restart.
class MediaServer : public ::testing::Test {
 protected:
  // The backend has to exist before the server starts, because the callbacks reach it through the
  // static pointer. Nothing here stops the server, so the backend is also left alive when the
  // suite ends.
  static void SetUpTestSuite() {
    temp_ = new testing::TempDir("media_server_test");
    root_ = new fs::path(temp_->path());
    backend_ = new Backend;
    port_ = start_media_server(
        [] {
          // The returned copy is made before the guard is released, so the caller holds a string
          // that a later set() can't change.
          std::lock_guard<std::mutex> g(backend_->m);
          return backend_->out_dir;
        },
        [] { return std::string("<!doctype html><title>Studio ✓</title>"); },
        [](const std::string& real) {
          std::vector<std::string> named;
          {
            // The list is copied under the lock and compared after it, so set() is not held up
            // while names_real_path works.
            std::lock_guard<std::mutex> g(backend_->m);
            named = backend_->history;
          }
          return names_real_path(named, real);
        });
  }
  static void TearDownTestSuite() { delete temp_; }

  // Gives each test an empty root although the server stays the same. remove_all takes away a link
  // itself and not what it points to, so links left by an earlier test are no trouble. Setting the
  // backend last also clears the history.
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(*root_)) fs::remove_all(e.path());
    out_ = *root_ / "out";
    fs::create_directories(out_);
    backend_->set(out_.string());
  }

  static std::string video_url(const fs::path& p) {
    return "/video?file=" + encode_path(p.string());
  }
  static std::string image_url(const fs::path& p) {
    return "/image?file=" + encode_path(p.string());
  }

  // Static because the suite's set-up is static and the server's callbacks capture nothing; out_
  // below is made afresh for each test.
  static inline testing::TempDir* temp_ = nullptr;
  static inline fs::path* root_ = nullptr;
  static inline Backend* backend_ = nullptr;
  static inline int port_ = 0;
  fs::path out_;
};

// `first` and `count` give the slice of the file expected as the body, and `count` is also the
// expected Content-Length.
struct RangeCase {
  const char* range;  // nullptr: no header
  int status;
  const char* content_range;  // nullptr: none
  std::size_t first, count;
};

TEST_F(MediaServer, RangesOfA600ByteVideo) {
  const std::string data = pattern(600);
  write_file(out_ / "clip.mp4", data);
  // A range that can be met is cut to the file: -100 starts at 600 - 100 = 500, -900 starts at 0,
  // and 500-900 ends at 599. One that starts past byte 599, runs backwards, can't be parsed or
  // lists several parts is ignored, and the whole file comes with 200, not 416.
  const std::vector<RangeCase> cases = {
      {nullptr, 200, nullptr, 0, 600},
      {"bytes=0-", 206, "bytes 0-599/600", 0, 600},
      {"bytes=100-199", 206, "bytes 100-199/600", 100, 100},
      {"bytes=500-900", 206, "bytes 500-599/600", 500, 100},
      {"bytes=-100", 206, "bytes 500-599/600", 500, 100},
      {"bytes=-900", 206, "bytes 0-599/600", 0, 600},
      {"bytes=600-", 200, nullptr, 0, 600},
      {"bytes=500-100", 200, nullptr, 0, 600},
      {"bytes=x-", 200, nullptr, 0, 600},
      {"bytes=0-1,5-6", 200, nullptr, 0, 600},
      {"items=0-1", 200, nullptr, 0, 600},
      // Beyond the table: blanks around numbers, a huge end, the header name's case.
      {"bytes= 10 - 19 ", 206, "bytes 10-19/600", 10, 10},
      {"bytes=590-99999999999999999999999", 206, "bytes 590-599/600", 590, 10},
      {"bytes=99999999999999999999999-", 200, nullptr, 0, 600},
      {"Bytes=0-1", 200, nullptr, 0, 600},
      {"bytes=-0", 200, nullptr, 0, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range ? c.range : "(no header)");
    std::vector<std::string> extra;
    // The row whose unit begins with a capital B is also sent under the header name in capitals.
    if (c.range) extra.push_back(std::string(c.range[0] == 'B' ? "RANGE: " : "Range: ") + c.range);
    const HttpAnswer a = get(port_, video_url(out_ / "clip.mp4"), extra);
    // The first 12 characters are "HTTP/1.0 " and the three digits of the status, so the reason
    // phrase is left out of the comparison.
    EXPECT_EQ(a.status_line.substr(0, 12), "HTTP/1.0 " + std::to_string(c.status));
    // Content-Range belongs to a partial answer alone, so its presence in the row also picks the
    // expected header list.
    EXPECT_EQ(a.header_names(), c.content_range ? kPartialHeaders : kVideoHeaders);
    EXPECT_EQ(a.header("Content-Type"), "video/mp4");
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
    if (c.content_range) {
      EXPECT_EQ(a.header("Content-Range"), c.content_range);
    }
    EXPECT_EQ(a.header("Content-Length"), std::to_string(c.count));
    EXPECT_EQ(a.body, data.substr(c.first, c.count));
  }
}

TEST_F(MediaServer, EmptyVideoIsAWholeEmptyAnswer) {
  write_file(out_ / "empty.mp4", "");
  // A file without bytes has none that a range could name, so even the well-formed bytes=0- gets
  // 200 and no Content-Range.
  for (const char* range : {"", "Range: bytes=0-", "Range: bytes=-5", "Range: bytes=-"}) {
    SCOPED_TRACE(range);
    std::vector<std::string> extra;
    if (*range) extra.emplace_back(range);
    const HttpAnswer a = get(port_, "/video?file=empty.mp4", extra);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header_names(), kVideoHeaders);
    EXPECT_EQ(a.header("Content-Length"), "0");
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(MediaServer, PageRoutes) {
  struct Case {
    std::string target;
    int status;
  };
  // Query and fragment are dropped before the path is matched, and the match is exact: another
  // case, a trailing slash or a shortened name is no route.
  const std::vector<Case> cases = {
      {"/", 200},           {"/index.html", 200}, {"/?x=1", 200},   {"/index.html?v=2#top", 200},
      {"/index.htm", 404},  {"/Video", 404},      {"/video/", 404}, {"/IMAGE?file=a.png", 404},
      {"/favicon.ico", 404}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = get(port_, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
      EXPECT_EQ(a.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type",
                                                            "Content-Length", "Cache-Control"}));
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(a.header("Cache-Control"), "no-store");
      EXPECT_EQ(a.body, "<!doctype html><title>Studio ✓</title>");
      // The length counts bytes, not characters: the check mark in the title takes three bytes in
      // UTF-8.
      EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    } else {
      // An unknown route says "Not Found", while a media route that finds no file says "File not
      // found"; the tests below tell the two apart.
      EXPECT_EQ(a.status_line, "HTTP/1.0 404 Not Found");
      EXPECT_NE(a.body.find("404"), std::string::npos);
    }
  }
}

TEST(MediaServerUnset, NoGettersGiveAnEmptyPageAndNoFiles) {
  // A server of its own, because the fixture's server always has its getters.
  const int port = start_media_server({}, {});
  HttpAnswer a = get(port, "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Length"), "0");
  EXPECT_EQ(a.body, "");
  // With neither an output folder nor a history there is no place a file may come from, so an
  // absolute path must not be opened as it stands.
  a = get(port, "/video?file=/etc/hostname");
  EXPECT_EQ(a.status_line, "HTTP/1.0 404 File not found");
}

TEST_F(MediaServer, NameWithAPercentSignIsDecodedOnce) {
  write_file(out_ / "a%41b.mp4", "percent");
  // A decoy: the URL carries a%2541b.mp4, which decodes once to a%41b.mp4 and twice to aAb.mp4. A
  // second decoding would therefore return this file's text.
  write_file(out_ / "aAb.mp4", "decoded twice");
  write_file(out_ / "ảnh 1+1.png", "unicode");
  EXPECT_EQ(get(port_, video_url(out_ / "a%41b.mp4")).body, "percent");
  EXPECT_EQ(get(port_, "/video?file=a%2541b.mp4").body, "percent");
  EXPECT_EQ(get(port_, image_url(out_ / "ảnh 1+1.png")).body, "unicode");
  // In a query a plain + means a space and %2B a real plus, so this gives the same name as the
  // line above, with its first letter spelled as three UTF-8 bytes.
  EXPECT_EQ(get(port_, "/image?file=%E1%BA%A3nh+1%2B1.png").body, "unicode");
}

TEST_F(MediaServer, ImageTypesAndCaching) {
  // The type follows the last extension in any letter case. A name that is nothing but .png has no
  // extension, and g.png.txt goes by .txt, so both get the general type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.png", "image/png"},
      {"b.JPG", "image/jpeg"},
      {"c.jpeg", "image/jpeg"},
      {"d.webp", "image/webp"},
      {"e.gif", "application/octet-stream"},
      {"f", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"g.png.txt", "application/octet-stream"}};
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    const std::string data = pattern(1000, static_cast<int>(name.size()));
    write_file(out_ / name, data);
    // The range is sent to show that images ignore it: the answer is 200 with all 1000 bytes, not
    // 206 with ten.
    const HttpAnswer a = get(port_, image_url(out_ / name), {"Range: bytes=0-9"});
    EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
    EXPECT_EQ(a.header_names(), (std::vector<std::string>{"Server", "Date", "Content-Type",
                                                          "Content-Length", "Cache-Control"}));
    EXPECT_EQ(a.header("Content-Type"), type);
    EXPECT_EQ(a.header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(a.header("Content-Length"), "1000");
    EXPECT_EQ(a.body, data);
  }
}

// Which file answers a media request, by where it lies and what the histories name.
TEST_F(MediaServer, ServableFiles) {
  // "out2" begins with the output folder's name, which would fool a plain comparison of path
  // prefixes.
  const fs::path old_dir = *root_ / "old", outside = *root_ / "outside", sibling = *root_ / "out2";
  for (const auto& d : {old_dir, outside, sibling}) fs::create_directories(d);
  fs::create_directories(out_ / "sub");
  write_file(old_dir / "kept.mp4", "old folder");
  write_file(old_dir / "kept.png", "old image");
  write_file(old_dir / "notes.mov", "not mp4");
  write_file(outside / "secret.mp4", "secret");
  // The two files named shadow.mp4 differ in content, so the body shows which of them was served.
  write_file(outside / "shadow.mp4", "outside copy");
  write_file(out_ / "shadow.mp4", "output copy");
  write_file(sibling / "near.mp4", "sibling");
  write_file(out_ / "sub" / "deep.mp4", "deep");
  write_file(out_ / "clip.mov", "mov in output");
  fs::create_directory_symlink(old_dir, *root_ / "old_link");
  // The user moved on to `out_`; the histories still name the old folder's files, one
  // of them through a link.
  backend_->set(out_.string(),
                {(old_dir / "kept.mp4").string(), (*root_ / "old_link" / "kept.png").string(),
                 (old_dir / "notes.mov").string()});
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Links and dots are resolved before a path is compared, so kept.png, which the history names
  // through old_link, is found by its direct path. A path that is not allowed falls back to its
  // last part in the output folder: outside/shadow.mp4 gives "output copy", while secret.mp4 has
  // no namesake there. A blank file value is passed over for the next one. The name holding a zero
  // byte must not be cut there, or it would open clip.mov.
  const std::vector<Case> cases = {
      {video_url(old_dir / "kept.mp4"), 200, "old folder"},
      {video_url(*root_ / "old_link" / ".." / "old" / "kept.mp4"), 200, "old folder"},
      {video_url(*root_ / "old_link" / "kept.mp4"), 200, "old folder"},
      {image_url(old_dir / "kept.png"), 200, "old image"},
      // Named by a history entry but not an MP4: only a file of that name in the folder.
      {video_url(old_dir / "notes.mov"), 404, ""},
      {image_url(old_dir / "notes.mov"), 200, "not mp4"},
      // Outside every known place: 404, unless the output folder has that name.
      {video_url(outside / "secret.mp4"), 404, ""},
      {video_url(outside / "shadow.mp4"), 200, "output copy"},
      {"/video?file=../outside/secret.mp4", 404, ""},
      {"/video?file=/etc/passwd", 404, ""},
      {image_url("/etc/passwd"), 404, ""},
      // A folder whose name starts like the output folder's is not inside it.
      {video_url(sibling / "near.mp4"), 404, ""},
      {video_url(out_ / "sub" / "deep.mp4"), 200, "deep"},
      {video_url(out_ / "clip.mov"), 200, "mov in output"},
      {"/video?file=clip.mov", 200, "mov in output"},
      {"/video?file=", 404, ""},
      {"/video", 404, ""},
      {"/video?name=clip.mov", 404, ""},
      {"/video?file=&file=clip.mov", 200, "mov in output"},
      {"/video?file=sub", 404, ""},
      {"/video?file=..", 404, ""},
      {"/video?file=" + encode_path((out_ / "clip.mov").string() + std::string(1, '\0') + ".mp4"),
       404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = get(port_, c.target);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.body);
    } else {
      // A refusal looks the same whether the file is missing or lies outside the known places, and
      // it carries no Cache-Control.
      EXPECT_EQ(a.status_line, "HTTP/1.0 404 File not found");
      EXPECT_EQ(a.header_names(),
                (std::vector<std::string>{"Server", "Date", "Content-Type", "Content-Length"}));
      EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
      EXPECT_NE(a.body.find("File not found"), std::string::npos);
    }
  }
  // The next request sees the folder of the moment.
  backend_->set(old_dir.string());
  // notes.mov now lies in the output folder, where the MP4 rule for history files does not apply.
  // The old output folder is no longer known, and the new one has no shadow.mp4 to fall back to.
  EXPECT_EQ(get(port_, "/video?file=notes.mov").body, "not mp4");
  EXPECT_EQ(get(port_, video_url(out_ / "shadow.mp4")).status, 404);
}

// A history's file swapped for a link to another file while the server checks it: the
// answer is the file that was checked, never the link's target.
TEST(MediaServerSwap, AFileSwappedForALinkDuringItsCheckIsNotServed) {
  const testing::TempDir temp("media_server_swap");
  // Made canonical because the callback compares the server's resolved path with `named` as text;
  // a link in the temporary folder's own path would keep them from matching.
  const fs::path root = fs::canonical(temp.path());
  const fs::path out = root / "out", kept = root / "kept", secret = root / "secret.mp4";
  fs::create_directories(out);
  fs::create_directories(kept);
  write_file(kept / "clip.mp4", "history");
  write_file(secret, "secret");
  const std::string named = (kept / "clip.mp4").string();
  // Shared, because the callback runs on the server's side and may be kept beyond this test's own
  // variables.
  auto swapped = std::make_shared<bool>(false);
  const int port = start_media_server(
      [out] { return out.string(); }, {},
      [named, swapped](const std::string& real) {
        // The swap happens once, during the first request's check. The callback still says yes
        // afterwards, so the server goes on with a name that now leads elsewhere.
        if (real == named && !*swapped) {
          *swapped = true;
          // The rename must come first, since a link can't be created over an existing name. The
          // checked file lives on under its new name, so an already opened descriptor still reads
          // "history".
          fs::rename(named, named + ".old");
          fs::create_symlink(fs::path(named).parent_path().parent_path() / "secret.mp4", named);
        }
        return real == named;
      });
  const std::string url = "/video?file=" + encode_path(named);
  EXPECT_EQ(get(port, url).body, "history");
  // Without this the first answer would prove nothing: it would be "history" just the same if the
  // swap had never run.
  EXPECT_TRUE(*swapped);
  // The name now leads outside every known place.
  EXPECT_EQ(get(port, url).status, 404);
}

TEST_F(MediaServer, AClientLeavingHalfwayLeavesTheServerServing) {
  const std::string data = pattern(8 << 20);
  write_file(out_ / "long.mp4", data);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int fd = media_test::connect_loopback(port_);
    media_test::send_all(fd, request_text(port_, "/video?file=long.mp4"));
    char buf[65536];
    std::size_t got = 0;
    // About 200 KB of more than 8 MB: enough to know that the answer is under way, with far more
    // still to be sent.
    while (got < 200000) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    if (reset) {
      // Linger with zero seconds makes close() drop the connection with a reset instead of an
      // orderly end.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }
  // The file has 8388608 bytes, so this asks for its last 608, a part the clients that left had
  // not read.
  const HttpAnswer a = get(port_, "/video?file=long.mp4", {"Range: bytes=8388000-"});
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, data.substr(8388000));
}

TEST_F(MediaServer, SlowDownloadsDoNotHoldUpOthers) {
  write_file(out_ / "long.mp4", pattern(16 << 20));
  // More stalled downloads than the server keeps threads waiting for.
  std::vector<int> stalled;
  // These clients never read, so their answers stall once the socket buffers are full. A fresh
  // request after each one shows at which number of stalled downloads the server would stop
  // answering.
  for (int i = 0; i < 12; ++i) {
    stalled.push_back(media_test::connect_loopback(port_));
    media_test::send_all(stalled.back(), request_text(port_, "/video?file=long.mp4"));
    EXPECT_EQ(get(port_, "/video?file=long.mp4", {"Range: bytes=0-9"}).body, pattern(10));
  }
  EXPECT_EQ(get(port_, "/").status, 200);
  // The server now finds all twelve connections gone at once, and the request after this checks
  // that it gets over that.
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(get(port_, "/").status, 200);
}

TEST_F(MediaServer, MethodsHostsAndBrokenRequests) {
  write_file(out_ / "clip.mp4", "x");
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string request;
    std::string status_line;
  };
  // The order of the checks shows in the rows: a request that can't be parsed gets 400, then a
  // wrong Host gets 404, and only then does the method count. So POST with a foreign host gives
  // 404, and with the right one 501. Host must be the address with this port; localhost, no port,
  // the next port or no Host at all are refused, even for HTTP/1.0.
  const std::vector<Case> cases = {
      {"GET /video?file=clip.mp4 HTTP/1.0\r\nHost: " + own + "\r\n\r\n", "HTTP/1.0 200 OK"},
      {"POST /video?file=clip.mp4 HTTP/1.1\r\nHost: " + own + "\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.0 501 Not Implemented"},
      {"HEAD / HTTP/1.1\r\nHost: " + own + "\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"DELETE /video?file=clip.mp4 HTTP/1.1\r\nHost: " + own + "\r\n\r\n",
       "HTTP/1.0 501 Not Implemented"},
      // A rebound host name reaches the port, never the files.
      {"GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n",
       "HTTP/1.0 404 Not Found"},
      {"GET /video?file=clip.mp4 HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n",
       "HTTP/1.0 404 Not Found"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_ + 1) + "\r\n\r\n",
       "HTTP/1.0 404 Not Found"},
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"POST / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.0 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const HttpAnswer a = http_exchange(port_, c.request);
    EXPECT_EQ(a.status_line, c.status_line);
    if (a.status != 200) {
      EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
      // Dropping the nine characters "HTTP/1.0 " leaves code and reason, such as "404 Not Found",
      // which the error page must repeat.
      EXPECT_NE(a.body.find(c.status_line.substr(9)), std::string::npos);
    }
  }
}

// Requests the parser gives up on part way: whatever of the head arrived decides the
// answer, and of repeated fields the first counts.
TEST_F(MediaServer, RequestsCutShortOrPastTheirLimits) {
  write_file(out_ / "clip.mp4", "0123456789");
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  // Ends after the Host line without the closing blank line, so a row can add fields, finish the
  // head or leave it cut short.
  const std::string head = "GET / HTTP/1.1\r\nHost: " + own + "\r\n";
  const std::string page = "<!doctype html><title>Studio ✓</title>";
  struct Case {
    const char* name;
    std::string request;
    bool half_close;          // the client shuts its side once it has sent the request
    std::string status_line;  // empty: no answer at all
    std::string body;         // checked when not empty
  };
  // What counts is whether the head was complete. Three of ten declared body bytes still get the
  // page, since the head was whole. The chunk size is hexadecimal: 200000 means 2097152 bytes. A
  // lower-case "get" is a method the server doesn't know, hence 501 and not 400. Of two ranges the
  // first, 2-3, picks "23" from the ten digits. Rows that end early shut the sending side, so the
  // server sees the end instead of waiting for more.
  const std::vector<Case> cases = {
      {"nothing before the close", "", true, "", ""},
      {"a head cut short", head, true, "HTTP/1.0 400 Bad Request", ""},
      {"a head past its limit", head + "X-Padding: " + std::string(70000, 'p') + "\r\n\r\n", false,
       "HTTP/1.0 400 Bad Request", ""},
      {"a body cut short", head + "Content-Length: 10\r\n\r\nabc", true, "HTTP/1.0 200 OK", page},
      // A declared length past the body's limit fails the head; a chunk past it comes
      // after a whole head.
      {"a declared body past its limit", head + "Content-Length: 2000000\r\n\r\nabc", false,
       "HTTP/1.0 400 Bad Request", ""},
      {"a chunk past the body's limit", head + "Transfer-Encoding: chunked\r\n\r\n200000\r\nabc",
       false, "HTTP/1.0 200 OK", page},
      {"a method in lower case", "get / HTTP/1.1\r\nHost: " + own + "\r\n\r\n", false,
       "HTTP/1.0 501 Not Implemented", ""},
      {"our host first", head + "Host: evil.example\r\n\r\n", false, "HTTP/1.0 200 OK", page},
      {"another host first", "GET / HTTP/1.1\r\nHost: evil.example\r\nHost: " + own + "\r\n\r\n",
       false, "HTTP/1.0 404 Not Found", ""},
      {"two ranges",
       "GET /video?file=clip.mp4 HTTP/1.1\r\nHost: " + own +
           "\r\nRange: bytes=2-3\r\nRange: bytes=5-6\r\n\r\n",
       false, "HTTP/1.0 206 Partial Content", "23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = media_test::connect_loopback(port_);
    std::string raw;
    // An exception from sending or reading becomes a failure of this row, and the close below
    // still runs.
    EXPECT_NO_THROW({
      media_test::send_all(fd, c.request);
      if (c.half_close) ::shutdown(fd, SHUT_WR);
      raw = media_test::read_to_close(fd);
    });
    ::close(fd);
    if (c.status_line.empty()) {
      EXPECT_EQ(raw, "");
      // With no bytes there is no status line to parse, so the row ends here.
      continue;
    }
    const HttpAnswer a = media_test::parse_answer(raw);
    EXPECT_EQ(a.status_line, c.status_line);
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
  }
}

// A client may send more while a long answer is on its way (a player's next request, the
// rest of a body): the answer must still arrive whole, not reset with its tail unsent.
TEST_F(MediaServer, MoreSentDuringALongAnswerDoesNotCutItShort) {
  const std::string data = pattern(24 << 20, 3);
  write_file(out_ / "long.mp4", data);
  struct Case {
    const char* name;
    std::string more;
  };
  // Neither kind of extra input may change the answer. The second request gets none of its own on
  // this connection, which is why the body below must have exactly the file's size.
  const std::vector<Case> cases = {
      {"a second request", request_text(port_, "/video?file=long.mp4", {"Range: bytes=0-"})},
      {"a body after the head", pattern(48 << 10, 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = media_test::connect_loopback(port_);
    media_test::send_all(fd, request_text(port_, "/video?file=long.mp4"));
    char buf[65536];
    std::string got;
    // After 1 MB of the 24 MB has arrived the answer is surely under way, so what is sent next
    // reaches the server in the middle of it.
    while (got.size() < (1u << 20)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<std::size_t>(n));
    }
    media_test::send_all(fd, c.more);
    got += media_test::read_to_close(fd);
    ::close(fd);
    const HttpAnswer a = media_test::parse_answer(got);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.size(), data.size());
    // Compared as a plain truth value so that a failure doesn't print megabytes of binary data;
    // the size check before it tells a short answer from a garbled one.
    EXPECT_TRUE(a.body == data);
  }
}

// A short answer is out at once, and the connection may close right after it only when
// nothing the client sent is left unread: closing over unread input resets the
// connection, which a client sees as a failure and which can drop the answer's tail.
TEST_F(MediaServer, AShortAnswerEndsCleanlyWhateverFollowsItsRequest) {
  const std::string data = pattern(4096, 5);
  write_file(out_ / "short.png", data);
  const std::string req = request_text(port_, "/image?file=short.png");
  struct Case {
    const char* name;
    std::string after;  // sent in the same write as the request
  };
  // The last row adds 49152 bytes, so emptying the input takes the server more than one read.
  const std::vector<Case> cases = {
      {"nothing", ""},
      {"a second request", req},
      {"more than one read takes", pattern(48 << 10, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = media_test::connect_loopback(port_);
    // Sent together with the request, so the extra bytes can already be waiting unread when the
    // short answer is finished.
    media_test::send_all(fd, req + c.after);
    std::string got;
    char buf[65536];
    // Read by hand because the last result matters here: 0 is an orderly end, while -1 means the
    // connection broke, even if the whole answer had arrived.
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
    // Saved at once, because close() may overwrite errno before the message below uses it.
    const int end_errno = errno;
    ::close(fd);
    EXPECT_EQ(n, 0) << "the connection ended with " << std::strerror(end_errno);
    const HttpAnswer a = media_test::parse_answer(got);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == data);
  }
}

// A failure of ours inside a request ends that connection only, and is written down.
TEST(MediaServerFaults, AFailingRequestIsWrittenToStderr) {
  struct Case {
    std::function<std::string()> page;
    std::string line;
  };
  // A std::exception adds its text after a colon. The thrown int has no text, so the line ends
  // earlier, but it must be caught all the same or it would bring down the process.
  const std::vector<Case> cases = {
      {[]() -> std::string { throw std::runtime_error("the page is gone"); },
       "vemto-studio: media request failed: the page is gone\n"},
      {[]() -> std::string { throw 7; }, "vemto-studio: media request failed\n"},
  };
  for (const Case& c : cases) {
    // The page getter is fixed when a server starts, so each row needs a server of its own.
    const int port = start_media_server({}, c.page);
    ::testing::internal::CaptureStderr();
    const int fd = media_test::connect_loopback(port);
    media_test::send_all(fd, request_text(port, "/"));
    // Returns once the server has closed the connection. The captured text is taken right after
    // it, so the server has to write its line before closing.
    const std::string answer = media_test::read_to_close(fd);
    ::close(fd);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The client gets no error page, just the end of the connection.
    EXPECT_EQ(answer, "");
    // Searched for and not compared as a whole, so other output on stderr doesn't fail the test.
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vemto

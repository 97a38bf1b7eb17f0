// A connection whose head takes more than one read lets the worker's listener and other
// connections go first: the web view's next requests would otherwise wait while it comes
// and is parsed. A short request must not, or many short ones could no longer share one
// worker; nor must a large answer, whose first full socket parks it anyway: letting the
// rest go before each one grew the worker pool to its bound under a thousand clients
// that never read.
#include "shell/media_connection.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_server_client.h"
#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using media_test::encode_path;
using media_test::request_text;

constexpr int kOwnPort = 1;  // only named in the Host the routes answer

ConnectionTimings timings() {
  using namespace std::chrono_literals;
  return {5000ms, 300000ms, 5ms, 300us, 2000ms};
}

void count_run(void* runs) {
  ++*static_cast<int*>(runs);
}

TEST(MediaConnection, LetsOtherWorkGoOnlyBeforeALongHead) {
  const testing::TempDir temp("media_connection");
  const fs::path out = fs::canonical(temp.path());
  std::ofstream(out / "small.mp4", std::ios::binary) << std::string(1024, 's');
  std::ofstream(out / "large.mp4", std::ios::binary) << std::string(1 << 20, 'l');
  MediaRoutes routes;
  routes.dir_getter = [out] { return out.string(); };
  std::string page;
  routes.html_getter = [&page] { return page; };
  routes.own_host = "127.0.0.1:" + std::to_string(kOwnPort);
  const auto target = [&](const char* name) {
    return "/video?file=" + encode_path((out / name).string());
  };

  struct Case {
    std::string name;
    std::string request;
    bool lets_go;
    std::string page = "page";
  };
  const std::vector<Case> cases = {
      {"a short page", request_text(kOwnPort, "/"), false},
      {"a large page", request_text(kOwnPort, "/"), false, std::string(200000, 'h')},
      {"a short video", request_text(kOwnPort, target("small.mp4")), false},
      {"a whole large video", request_text(kOwnPort, target("large.mp4")), false},
      {"a head of many reads",
       request_text(kOwnPort, target("small.mp4"), {"X-Pad: " + std::string(40000, 'p')}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page = c.page;
    const media_test::Listener listener;
    const int client = media_test::connect_loopback(listener.port);
    const int server = listener.accept_one(SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(server, 0);
    media_test::send_all(client, c.request);
    std::atomic<int> held{1};
    MediaConnection conn(1, server, &held);
    expect_request(conn, timings());

    int runs = 0;
    before_long_wait = {&count_run, &runs};
    ConnectionWait wait = ConnectionWait::Readable;
    // The request may still be on its way in pieces; each drive takes what has come.
    for (int i = 0; i < 100 && wait == ConnectionWait::Readable && !conn.answering; ++i) {
      wait = drive_connection(conn, routes, timings(), false);
      pollfd p{server, POLLIN, 0};
      if (!conn.answering) ::poll(&p, 1, 100);
    }
    before_long_wait = {};
    EXPECT_TRUE(conn.answering);
    EXPECT_EQ(runs > 0, c.lets_go) << runs << " runs";
    ::close(client);
  }
}

}  // namespace
}  // namespace vemto

// The media server against clients that hold connections: unfinished request heads,
// readers that stop, and more idle sockets than the process has descriptors.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/data_files.h"
#include "core/timing.h"
#include "forked_child.h"
#include "media_server_client.h"
#include "shell/fd_limit.h"
#include "shell/media_server.h"
#include "support/temp_dir.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;
using media_test::address_of;
using media_test::connect_loopback;
using media_test::ForkedChild;
using media_test::get;
using media_test::read_to_close;
using media_test::request_text;
using media_test::send_all;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + 5) % 251);
  return s;
}

bool readable_now(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A server of its own for each test, with the time-outs the test gives it.
class MediaServerTimeouts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new testing::TempDir("media_server_timeouts");
    dir_ = new fs::path(temp_->path());
    std::ofstream(*dir_ / "long.mp4", std::ios::binary) << pattern(32 << 20);
  }
  static void TearDownTestSuite() { delete temp_; }

  void start(const Durations& timings = {}) {
    port_ = start_media_server([] { return dir_->string(); }, [] { return std::string("page"); },
                               {}, timings);
  }

  int port_ = 0;
  static inline testing::TempDir* temp_ = nullptr;
  static inline fs::path* dir_ = nullptr;
};

TEST_F(MediaServerTimeouts, RequestHeadsNotDoneInTimeGetNoAnswer) {
  start({.media_request_head_timeout = Millis(500)});
  const std::string whole =
      request_text(port_, "/", {"X-Padding: " + std::string(300, 'p')});  // > 6 s as a trickle
  struct Case {
    const char* name;
    std::string text;
    std::size_t piece;  // bytes per send
    Millis pause;       // after each piece
    bool answered;
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", 1, Millis(0), false},
      {"half a head", whole.substr(0, 40), 40, Millis(0), false},
      {"a head without its blank line", whole.substr(0, whole.size() - 2), whole.size(), Millis(0),
       false},
      // Each byte comes well within any per-read limit; the total is what counts.
      {"a steady trickle", whole, 1, Millis(20), false},
      {"a whole head in a few pieces", whole, whole.size() / 4 + 1, Millis(30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_loopback(port_);
    for (std::size_t at = 0; at < c.text.size() && !readable_now(fd); at += c.piece) {
      const std::string piece = c.text.substr(at, c.piece);
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;  // closed on us
      std::this_thread::sleep_for(c.pause);
    }
    std::string got;
    EXPECT_NO_THROW(got = read_to_close(fd));
    ::close(fd);
    if (c.answered) {
      EXPECT_EQ(got.substr(0, 15), "HTTP/1.0 200 OK");
    } else {
      EXPECT_EQ(got, "");
    }
  }
}

// The head time-out is for the request only: a long answer to a slow reader runs on.
TEST_F(MediaServerTimeouts, ASlowReaderGetsTheWholeVideo) {
  start({.media_request_head_timeout = Millis(100)});
  const int fd = connect_loopback(port_);
  send_all(fd, request_text(port_, "/video?file=long.mp4", {"Range: bytes=0-4194303"}));
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(Millis(10));
  }
  ::close(fd);
  const auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(got.size() - body_at - 4, 4u << 20);
  EXPECT_TRUE(got.substr(body_at + 4) == pattern(4 << 20));
}

// A reader that takes nothing for the whole send time-out loses the connection, so it
// cannot hold the thread for good.
TEST_F(MediaServerTimeouts, AReaderThatStopsIsDropped) {
  start({.media_send_timeout = Millis(300)});
  const int fd = connect_loopback(port_);
  send_all(fd, request_text(port_, "/video?file=long.mp4"));
  std::this_thread::sleep_for(Millis(1500));
  std::string got;
  EXPECT_NO_THROW(got = read_to_close(fd));
  ::close(fd);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 32u << 20);  // socket buffers hold a few MiB, not the whole file
  EXPECT_EQ(get(port_, "/").body, "page");
}

// The server's end of the connection `client_fd` in this process, or -1.
int server_end_of(int client_fd) {
  const sockaddr_in mine = address_of(client_fd, false), theirs = address_of(client_fd, true);
  int found = -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (const dirent* e = ::readdir(d)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == client_fd) continue;
    const sockaddr_in local = address_of(fd, false), peer = address_of(fd, true);
    if (local.sin_family == AF_INET && peer.sin_family == AF_INET &&
        local.sin_port == theirs.sin_port && peer.sin_port == mine.sin_port)
      found = fd;
  }
  ::closedir(d);
  return found;
}

// A client that stops reading (a paused player) leaves only a little of its answer queued
// in the kernel: left to autotuning, each such socket held megabytes, and a few hundred of
// them put all of the machine's TCP into memory pressure.
TEST_F(MediaServerTimeouts, AReaderThatStopsHoldsLittleKernelMemory) {
  start();
  const int fd = testing::open_loopback(port_, 4096);
  ASSERT_GE(fd, 0);
  send_all(fd, request_text(port_, "/video?file=long.mp4"));
  int server_fd = -1;
  for (int i = 0; i < 100 && server_fd < 0; ++i) {
    std::this_thread::sleep_for(Millis(20));  // until a worker has accepted it
    server_fd = server_end_of(fd);
  }
  ASSERT_GE(server_fd, 0);
  // Queued and not yet taken by the client, once the server has filled what it will.
  int queued = 0, before = 0;
  for (int i = 0; i < 100 && (queued == 0 || queued != before); ++i) {
    before = queued;
    std::this_thread::sleep_for(Millis(50));
    ASSERT_EQ(::ioctl(server_fd, SIOCOUTQ, &queued), 0);
  }
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 512 << 10);
  ::close(fd);
}

// A connection whose answer is out stays only a while for a client that neither closes
// nor stops sending, so lingering ones cannot fill the server's bound of connections.
TEST_F(MediaServerTimeouts, ALingeringConnectionClosesAfterItsWhile) {
  start({.media_close_linger = Millis(200)});
  const int fd = connect_loopback(port_);
  send_all(fd, request_text(port_, "/"));
  EXPECT_NE(read_to_close(fd).find("page"), std::string::npos);  // the answer's end
  const std::string more = request_text(port_, "/");
  int server_fd = server_end_of(fd);
  for (int i = 0; i < 500 && server_fd >= 0; ++i) {
    ::send(fd, more.data(), more.size(), MSG_NOSIGNAL);  // fails once the server is gone
    std::this_thread::sleep_for(Millis(20));
    server_fd = server_end_of(fd);
  }
  EXPECT_LT(server_fd, 0) << "the server still holds the connection";
  ::close(fd);
}

// Clients that stall hold no worker: with more half-sent heads and readers that never
// read than any thread pool would have, a request from the web view is still answered
// at once, and the stalled heads are closed by their time-out.
TEST_F(MediaServerTimeouts, StalledClientsDoNotHoldUpOthers) {
  // Long enough that a loaded machine connects all the stalls and answers the web view
  // well before the first stalled head is let go.
  start({.media_request_head_timeout = Millis(8000), .media_send_timeout = Millis(60000)});
  constexpr int kEach = 300;
  struct Stall {
    const char* name;
    std::string text;
    int rcvbuf;  // 0: the system's
  };
  const std::vector<Stall> stalls = {
      {"half a head", request_text(port_, "/").substr(0, 20), 0},
      {"a reader that never reads", request_text(port_, "/video?file=long.mp4"), 4096},
  };
  std::vector<int> held;
  for (const auto& st : stalls) {
    for (int i = 0; i < kEach; ++i) {
      const int fd = testing::open_loopback(port_, st.rcvbuf);
      ASSERT_GE(fd, 0);
      send_all(fd, st.text);
      held.push_back(fd);
    }
    SCOPED_TRACE(st.name);
    // Well inside the head time-out that frees stalled heads.
    const int fd = connect_loopback(port_);
    timeval tv{4, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(fd, request_text(port_, "/"));
    std::string got;
    EXPECT_NO_THROW(got = read_to_close(fd));
    ::close(fd);
    EXPECT_EQ(got.substr(0, 15), "HTTP/1.0 200 OK");
  }
  // The half heads end by their time-out; the readers keep their answers.
  int heads_closed = 0;
  for (int waited = 0; waited < 20000 && heads_closed < kEach; waited += 200) {
    std::this_thread::sleep_for(Millis(200));
    heads_closed = 0;
    for (int i = 0; i < kEach; ++i) heads_closed += readable_now(held[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(heads_closed, kEach);
  for (int fd : held) ::close(fd);
  EXPECT_EQ(get(port_, "/").body, "page");
}

// A media server in a child whose descriptor limit (soft and hard) is the first
// argument, with the head time-out (ms) and folder that follow. The child answers
// "check N": whether it can still open N descriptors and save a data file.
const bool kLimitedServerRole = media_test::register_child_role(
    "limited_media_server", [](int in, int out, const std::string& args) {
      std::istringstream words(args);
      rlim_t limit = 0;
      long head_timeout = 0;
      std::string dir;
      words >> limit >> head_timeout >> dir;
      const rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
      const int port = start_media_server([dir] { return dir; }, [] { return std::string("page"); },
                                          {}, {.media_request_head_timeout = Millis(head_timeout)});
      media_test::write_line(out, std::to_string(port));
      for (std::string line; !(line = media_test::read_line(in, 120000)).empty();) {
        const int wanted = std::stoi(line.substr(6));
        std::vector<int> fds;
        while (static_cast<int>(fds.size()) < wanted) {
          const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (fd < 0) break;
          fds.push_back(fd);
        }
        const std::string file = dir + "/saved.json";
        save_json(file, json{{"n", line}});
        const bool saved = load_json(file, json::object()).value("n", "") == line;
        for (int fd : fds) ::close(fd);
        media_test::write_line(out,
                               static_cast<int>(fds.size()) == wanted && saved ? "ok" : "short");
      }
      return 0;
    });

TEST(MediaServerLimits, IdleConnectionsBeyondTheDescriptorLimit) {
  constexpr rlim_t kLimit = 256;
  const testing::TempDir temp("media_server_limits");
  const fs::path dir = temp.path();
  {
    ForkedChild child("limited_media_server", std::to_string(kLimit) + " 100 " + dir.string());
    const int port = std::stoi("0" + child.receive());
    ASSERT_GT(port, 0) << "the server's process ended with " << child.wait();

    // Twice as many idle sockets as the child may open descriptors; the test process's
    // own limit is far higher.
    std::vector<int> idle;
    for (rlim_t i = 0; i < 2 * kLimit; ++i) idle.push_back(connect_loopback(port));
    std::this_thread::sleep_for(Millis(200));  // the server takes what it will
    child.send("check 128");
    EXPECT_EQ(child.receive(), "ok");
    // The page waits behind the idle sockets only until the head time-out frees them.
    EXPECT_EQ(get(port, "/").body, "page");
    child.send("check 128");
    EXPECT_EQ(child.receive(), "ok");

    for (int fd : idle) ::close(fd);
    EXPECT_EQ(get(port, "/").body, "page");
    EXPECT_EQ(child.wait(), 0);
  }
}

TEST(FdSoftLimit, RaisedToTheHardLimit) {
  struct Case {
    rlim_t soft, hard;
  };
  for (const Case c : {Case{64, 512}, Case{512, 512}}) {
    SCOPED_TRACE(std::to_string(c.soft) + "/" + std::to_string(c.hard));
    ForkedChild child([c](int, int out) {
      const rlimit rl{c.soft, c.hard};
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
      const long reported = raise_fd_soft_limit();
      rlimit now{};
      ::getrlimit(RLIMIT_NOFILE, &now);
      media_test::write_line(out, std::to_string(reported) + " " + std::to_string(now.rlim_cur) +
                                      " " + std::to_string(now.rlim_max));
      return 0;
    });
    EXPECT_EQ(child.receive(), "512 512 512");
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
}  // namespace vemto

// The media server serves only processes of the user it runs as: a connection from
// another user's process on the same machine is closed before its request is read.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "media_server_client.h"
#include "shell/media_server.h"
#include "shell/peer_owner.h"

namespace vemto {
namespace {

using media_test::address_of;
using media_test::connect_loopback;
using media_test::ForkedChild;
using media_test::Listener;
using media_test::read_to_close;
using media_test::request_text;
using media_test::send_all;

constexpr uid_t kNobody = 65534;

int page_server() {
  static const int port = start_media_server({}, [] { return std::string("page"); });
  return port;
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Each end is asked about once it is accepted: a connection the kernel still holds for
// its listener (the media server's waits for the first bytes) is owned by nobody yet,
// and the table names root for it.
TEST(PeerOwner, NamesTheUserOfEachEndOfALoopbackConnection) {
  const Listener listener;
  const int fd = connect_loopback(listener.port);
  const int accepted = listener.accept_one();
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(loopback_peer_uid(fd), ::getuid()) << "the accepted end, seen from the client";
  EXPECT_EQ(loopback_peer_uid(accepted), ::getuid()) << "the client end, seen from the listener";
  ::close(accepted);
  ::close(fd);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(loopback_peer_uid(pair[0]), std::nullopt) << "not a TCP connection";
  ::close(pair[0]);
  ::close(pair[1]);
}

// The lookups keep a socket to the kernel's table between calls; each answer must still
// be the one for the connection asked about, whatever was asked before, from any thread,
// without a descriptor left behind per call. As root one client runs as another user.
TEST(PeerOwner, EachAnswerIsForTheConnectionAskedAbout) {
  const Listener listener;
  std::optional<ForkedChild> stranger;
  if (::geteuid() == 0) {
    const int port = listener.port;
    stranger.emplace([port](int in, int out) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
      const int fd = connect_loopback(port);
      media_test::write_line(out, "connected");
      // Held until the test closes the pipe, however long a busy machine makes it:
      // once this end is closed the kernel no longer counts it as this user's.
      media_test::read_line(in, -1);
      ::close(fd);
      return 0;
    });
    ASSERT_EQ(stranger->receive(), "connected");
  }
  const int foreign = stranger ? listener.accept_one() : -1;
  const int own_client = connect_loopback(listener.port);
  const int own = listener.accept_one();
  ASSERT_GE(own, 0);

  // An end that no connection to the listener has: a port held by a listener of the test's
  // own for the whole test. A port merely given back may be taken at once by a parallel
  // run; the kernel's lookup falls back to a listener on the port, which is no answer.
  const Listener unconnected;
  sockaddr_in gone = address_of(own, true);
  gone.sin_port = htons(static_cast<uint16_t>(unconnected.port));
  const sockaddr_in local = address_of(own, false);

  struct Case {
    std::string name;
    std::function<std::optional<uid_t>()> ask;
    std::optional<uid_t> want;
  };
  std::vector<Case> cases = {
      {"own, by descriptor", [own] { return loopback_peer_uid(own); }, ::getuid()},
      {"own, by ends", [own, local] { return loopback_peer_uid(address_of(own, true), local); },
       ::getuid()},
      {"no such connection", [gone, local] { return loopback_peer_uid(gone, local); },
       std::nullopt},
      {"not IPv4",
       [local] {
         sockaddr_in odd = local;
         odd.sin_family = AF_UNIX;
         return loopback_peer_uid(odd, local);
       },
       std::nullopt},
  };
  if (foreign >= 0) {
    cases.push_back({"another user's, by descriptor",
                     [foreign] { return loopback_peer_uid(foreign); }, kNobody});
    cases.push_back(
        {"another user's, by ends",
         [foreign, local] { return loopback_peer_uid(address_of(foreign, true), local); },
         kNobody});
  }

  for (const Case& c : cases) EXPECT_EQ(c.ask(), c.want) << c.name;  // the socket is opened
  const int descriptors = open_descriptors();
  for (int round = 0; round < 50; ++round)
    for (const Case& c : cases) ASSERT_EQ(c.ask(), c.want) << c.name << ", round " << round;
  EXPECT_EQ(open_descriptors(), descriptors) << "a descriptor left behind per lookup";

  // All asked together, more of them than one question to the kernel carries: each answer
  // still in its own place.
  std::vector<sockaddr_in> peers;
  std::vector<std::optional<uid_t>> want;
  for (int i = 0; i < 7; ++i) {
    peers.push_back(address_of(own, true));
    want.push_back(::getuid());
    peers.push_back(gone);
    want.push_back(std::nullopt);
    if (foreign >= 0) {
      peers.push_back(address_of(foreign, true));
      want.push_back(kNobody);
    }
  }
  sockaddr_in odd = local;
  odd.sin_family = AF_UNIX;
  peers.push_back(odd);
  want.push_back(std::nullopt);
  std::vector<std::optional<uid_t>> got(peers.size(), 12345u);
  loopback_peer_uids(peers, local, got);
  for (std::size_t i = 0; i < peers.size(); ++i)
    EXPECT_EQ(got[i], want[i]) << "asked together, #" << i;

  std::atomic<int> wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&cases, &wrong, t] {
      for (int round = 0; round < 50; ++round) {
        const Case& c = cases[static_cast<std::size_t>(round + t) % cases.size()];
        if (c.ask() != c.want) ++wrong;
      }
    });
  for (auto& a : askers) a.join();
  EXPECT_EQ(wrong.load(), 0) << "wrong answers with several threads asking";

  ::close(own);
  ::close(own_client);
  if (foreign >= 0) ::close(foreign);
  if (stranger) {
    EXPECT_EQ(stranger->wait(), 0);
  }
}

TEST(MediaServerPeer, OwnProcessesAreServed) {
  const int port = page_server();
  const int fd = connect_loopback(port);
  send_all(fd, request_text(port, "/"));
  EXPECT_NE(read_to_close(fd).find("200 OK"), std::string::npos);
  ::close(fd);
}

// What another user's client gets: as root a forked child takes the other uid itself;
// otherwise curl runs under sudo when sudo needs no password.
TEST(MediaServerPeer, AnotherUsersProcessGetsNothing) {
  const int port = page_server();
  std::string answer;
  if (::geteuid() == 0) {
    ForkedChild child([port](int, int out) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
      const int fd = connect_loopback(port);
      send_all(fd, request_text(port, "/"));
      const std::string got = read_to_close(fd);
      media_test::write_line(out, got.empty() ? "nothing" : "answered");
      return 0;
    });
    answer = child.receive();
    ASSERT_EQ(child.wait(), 0);
  } else {
    if (std::system("sudo -n -u nobody true >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no way to run a client as another user here (not root, no sudo -n)";
    const std::string cmd =
        "sudo -n -u nobody curl -s -o /dev/null -w '%{http_code}' "
        "http://127.0.0.1:" +
        std::to_string(port) + "/";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[16] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    answer = std::string(buf, n) == "000" ? "nothing" : "answered";
  }
  EXPECT_EQ(answer, "nothing");

  // The refusal costs the server nothing: its own user is still served.
  const int fd = connect_loopback(port);
  send_all(fd, request_text(port, "/"));
  EXPECT_NE(read_to_close(fd).find("200 OK"), std::string::npos);
  ::close(fd);
}

}  // namespace
}  // namespace vemto

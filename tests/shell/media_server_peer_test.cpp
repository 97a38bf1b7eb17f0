// The media server serves only processes of the user it runs as: a connection from
// another user's process on the same machine is closed before its request is read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "forked_child.h"
#include "media_server_client.h"
#include "shell/media_server.h"
#include "shell/peer_owner.h"

namespace vemto {
namespace {

using media_test::connect_loopback;
using media_test::ForkedChild;
using media_test::read_to_close;
using media_test::request_text;
using media_test::send_all;

constexpr uid_t kNobody = 65534;

int page_server() {
  static const int port = start_media_server({}, [] { return std::string("page"); });
  return port;
}

TEST(PeerOwner, NamesTheUserOfEachEndOfALoopbackConnection) {
  const int port = page_server();
  const int fd = connect_loopback(port);
  EXPECT_EQ(loopback_peer_uid(fd), ::getuid()) << "the client end, seen from the client";
  ::close(fd);

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(loopback_peer_uid(pair[0]), std::nullopt) << "not a TCP connection";
  ::close(pair[0]);
  ::close(pair[1]);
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

// What a connection still holds decides whether the media server may close it plainly: a
// byte counted wrongly either resets a client mid-answer or lingers every short answer.
#include "shell/tcp_queues.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "media_server_client.h"

namespace vemto {
namespace {

using media_test::connect_loopback;
using media_test::send_all;

// One loopback connection: `client` and the end accepted for it, `server`.
struct Connection {
  int client = -1, server = -1;
  Connection() {
    const media_test::Listener listener(1);
    client = connect_loopback(listener.port);
    server = listener.accept_one(SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (server < 0) throw std::runtime_error("accept");
  }
  ~Connection() {
    ::close(client);
    ::close(server);
  }
  // Waits until the client's close has reached this end, as it counts among what came.
  void see_client_close() const {
    pollfd p{server, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
  }
  std::size_t read_some(std::size_t most) const {
    std::string buf(most, '\0');
    const ssize_t n = ::recv(server, buf.data(), most, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
};

// Until the kernel's queues show what the client did: loopback hands bytes over at once,
// but a busy machine may run this before they are counted.
TcpQueues settled(const Connection& c, std::uint64_t read, std::uint64_t want_unread) {
  std::optional<TcpQueues> q;
  for (int i = 0; i < 200; ++i) {
    q = tcp_queues(c.server, read);
    if (q && q->unread == want_unread) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(q.has_value());
  return q.value_or(TcpQueues{~0ull, ~0ull});
}

TEST(TcpQueues, CountWhatTheClientSentAndWasNotRead) {
  struct Case {
    const char* name;
    std::function<std::uint64_t(Connection&)> act;  // gives the bytes read
    std::uint64_t unread;
  };
  const Case cases[] = {
      {"nothing sent", [](Connection&) { return 0; }, 0},
      {"a request not read",
       [](Connection& c) { return send_all(c.client, "GET / HTTP/1.1\r\n"), 0; }, 16},
      {"part of it read",
       [](Connection& c) {
         send_all(c.client, "0123456789");
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         return c.read_some(4);
       },
       6},
      {"all read, then the client closed",
       [](Connection& c) {
         send_all(c.client, "abc");
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         const std::size_t n = c.read_some(3);
         ::shutdown(c.client, SHUT_WR);
         c.see_client_close();
         return n;
       },
       0},
      {"sent and closed, nothing read",
       [](Connection& c) {
         send_all(c.client, "abcde");
         ::shutdown(c.client, SHUT_WR);
         c.see_client_close();
         return 0;
       },
       5},
  };
  for (const Case& k : cases) {
    Connection c;
    const std::uint64_t read = k.act(c);
    const TcpQueues q = settled(c, read, k.unread);
    EXPECT_EQ(q.unread, k.unread) << k.name;
    EXPECT_EQ(q.unsent, 0u) << k.name;
  }
}

TEST(TcpQueues, CountAnAnswerTheClientHasNoRoomFor) {
  Connection c;
  const int small = 4096;
  ::setsockopt(c.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string block(65536, 'x');
  std::uint64_t written = 0;
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::send(c.server, block.data(), block.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  ASSERT_GT(written, 0u);
  const auto q = tcp_queues(c.server, 0);
  ASSERT_TRUE(q.has_value());
  EXPECT_GT(q->unsent, 0u) << "the client took none of " << written << " bytes";
  EXPECT_EQ(q->unread, 0u);
}

TEST(TcpQueues, SayNothingOfWhatIsNoConnection) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(tcp_queues(pair[0], 0).has_value());
  ::close(pair[0]);
  ::close(pair[1]);
  Connection c;
  EXPECT_FALSE(tcp_queues(c.server, 1).has_value()) << "more read than ever came";
}

}  // namespace
}  // namespace vemto

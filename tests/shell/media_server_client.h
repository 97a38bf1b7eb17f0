// A plain socket client for the media server tests: one raw request, the whole answer
// read until the server closes the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_socket.h"

namespace vemto::media_test {

struct HttpAnswer {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

// A socket's own address, or its peer's; all zero (no family) when `fd` has none.
inline sockaddr_in address_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (peer)
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  else
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

// A loopback listener of the test's own, so that the accepted ends are the test's.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd, backlog) != 0)
      throw std::runtime_error("listen");
    port = ntohs(address_of(fd, false).sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int accept_one(int flags = SOCK_CLOEXEC) const { return ::accept4(fd, nullptr, nullptr, flags); }
};

// Connected socket to the server on 127.0.0.1; reads give up after a while so that a
// server that never closes fails the test instead of hanging it.
inline int connect_loopback(int port) {
  const int fd = testing::open_loopback(port, 0, 10);
  if (fd < 0) throw std::runtime_error("connect");
  return fd;
}

inline void send_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    done += static_cast<std::size_t>(n);
  }
}

// Splits a raw answer into status line, headers and body.
inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer a;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) throw std::runtime_error("no complete head in: " + raw);
  std::size_t pos = raw.find("\r\n");
  a.status_line = raw.substr(0, pos);
  std::sscanf(a.status_line.c_str(), "HTTP/%*d.%*d %d", &a.status);
  while (pos < end) {
    const auto next = raw.find("\r\n", pos + 2);
    const std::string line = raw.substr(pos + 2, next - pos - 2);
    const auto colon = line.find(": ");
    a.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  a.body = raw.substr(end + 4);
  return a;
}

// Sends the raw request and reads until the server closes; throws when it does not.
inline HttpAnswer http_exchange(int port, const std::string& request) {
  const int fd = connect_loopback(port);
  std::string raw;
  try {
    send_all(fd, request);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0) throw std::runtime_error("the server did not close the connection");
      raw.append(buf, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return parse_answer(raw);
}

// A request as the web view sends it (HTTP/1.1, keep-alive asked for).
inline std::string request_text(int port, const std::string& target,
                                const std::vector<std::string>& extra_headers = {},
                                const std::string& method = "GET") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nConnection: keep-alive\r\n";
  for (const auto& h : extra_headers) r += h + "\r\n";
  return r + "\r\n";
}

inline HttpAnswer get(int port, const std::string& target,
                      const std::vector<std::string>& extra_headers = {}) {
  return http_exchange(port, request_text(port, target, extra_headers));
}

// The local media URL's encoding of a path: unreserved bytes and "/" kept.
// What came back on a connection until the server closed it (a reset counts as closed).
inline std::string read_to_close(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return got;
    if (n < 0) throw std::runtime_error("the server kept the connection open");
    got.append(buf, static_cast<std::size_t>(n));
  }
}

inline std::string encode_path(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace vemto::media_test

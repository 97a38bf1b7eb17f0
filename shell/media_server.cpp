/*
 * Binds a loopback listener, reads back the port the kernel gave it, and hands the socket to the
 * reactor, which serves it on its own threads. The port has to be known before the routes are
 * built, because it is part of the Host value they accept.
 */
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "shell/media_reactor.h"

namespace vemto {
namespace {

// Reads errno, so call it before anything else can change it.
[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// A non-blocking listening socket on 127.0.0.1 with a port the system picks.
int open_listener() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  // A failed bind skips listen; either failure is reported as "listen".
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, which would make the exception report the wrong cause.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    fail("listen");
  }
  return fd;
}

int port_of(int listener) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  return ntohs(addr.sin_port);
}

}  // namespace

int start_media_server(MediaDirGetter dir_getter, MediaHtmlGetter html_getter,
                       MediaHistoryTest history_names, const Durations& timings,
                       std::shared_ptr<ThumbnailCache> thumbs) {
  const ConnectionTimings conn_timings{timings.media_request_head_timeout,
                                       timings.media_send_timeout, timings.media_fast_reader_wait,
                                       timings.media_head_first_wait, timings.media_close_linger};
  // The listener lives as long as the process, like the reactor that serves it.
  const int listener = open_listener();
  const int port = port_of(listener);
  MediaRoutes routes{std::move(dir_getter), std::move(html_getter), std::move(history_names),
                     "127.0.0.1:" + std::to_string(port), std::move(thumbs)};
  start_media_reactor(listener, std::move(routes), conn_timings, timings.media_accept_retry,
                      timings.media_worker_idle_end);
  return port;
}

}  // namespace vemto

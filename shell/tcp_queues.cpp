// The kernel's own description of the socket (linux/tcp.h) has the fields this needs;
// the C library's lacks them and cannot be included beside it, so this file is built on
// its own.
#include "shell/tcp_queues.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace vemto {
namespace {
// The state of a socket whose peer has closed its side, as the kernel numbers it (the
// C library's TCP_CLOSE_WAIT).
constexpr std::uint8_t kCloseWait = 8;
}  // namespace

std::optional<TcpQueues> tcp_queues(int fd, std::uint64_t bytes_read) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An older kernel fills less of it.
  constexpr std::size_t kNeeded =
      std::max(offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes,
               offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received);
  if (len < kNeeded) return std::nullopt;
  // The count of bytes received takes in the peer's closing mark as one.
  const std::uint64_t closed = info.tcpi_state == kCloseWait ? 1 : 0;
  if (info.tcpi_bytes_received < bytes_read + closed) return std::nullopt;
  return TcpQueues{info.tcpi_notsent_bytes, info.tcpi_bytes_received - bytes_read - closed};
}

}  // namespace vemto

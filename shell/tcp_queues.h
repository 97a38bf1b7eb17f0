// What a connected TCP socket still holds in its queues, read in one call.
#pragma once

#include <cstdint>
#include <optional>

namespace vemto {

struct TcpQueues {
  std::uint64_t unsent = 0;  // written, not yet sent to the peer
  std::uint64_t unread = 0;  // received from the peer, not yet read
};

// The queues of the TCP socket `fd`, of which `bytes_read` bytes have been read so far;
// nullopt when the kernel does not say.
std::optional<TcpQueues> tcp_queues(int fd, std::uint64_t bytes_read);

}  // namespace vemto

// Who owns the other end of a loopback TCP connection. Any local user can reach a port
// on 127.0.0.1; the kernel's socket table says whose process holds the peer's socket.
#pragma once

#include <sys/types.h>

#include <optional>

namespace vemto {

// The user id owning the socket at the other end of the accepted IPv4 connection `fd`
// (both ends on this machine), or nullopt when the kernel's socket table has no answer.
std::optional<uid_t> loopback_peer_uid(int fd);

}  // namespace vemto

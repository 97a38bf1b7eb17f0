// Who owns the other end of a loopback TCP connection. Any local user can reach a port
// on 127.0.0.1; the kernel's socket table says whose process holds the peer's socket.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <span>

namespace vemto {

// The user id owning the socket at the other end of the accepted IPv4 connection `fd`
// (both ends on this machine), or nullopt when the kernel's socket table has no answer.
std::optional<uid_t> loopback_peer_uid(int fd);

// The same for a connection known by its two ends: `peer` as accept gave it, `local` the
// address this side's socket is bound to. Saves asking the socket for them.
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

// The same for several connections taken from one listener, whose address is `local`:
// asked of the kernel together, which costs about what one question does. `uids[i]`
// answers `peers[i]`.
void loopback_peer_uids(std::span<const sockaddr_in> peers, const sockaddr_in& local,
                        std::span<std::optional<uid_t>> uids);

// The lookups share a few sockets to the kernel's table, opened when first needed; this
// opens them all now, so that they are among the descriptors a server holds from its
// start.
void prepare_peer_lookups();

}  // namespace vemto

#include "shell/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace vemto {
namespace {

struct Ends {
  sockaddr_in peer{};
  sockaddr_in local{};
};

std::optional<Ends> ends_of(int fd) {
  Ends e;
  socklen_t len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0 ||
      e.peer.sin_family != AF_INET)
    return std::nullopt;
  len = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &len) != 0) return std::nullopt;
  return e;
}

// One exact lookup in the kernel's TCP table: the socket whose own end is the peer's
// address and whose far end is ours.
std::optional<uid_t> ask_sock_diag(const Ends& e) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = e.peer.sin_port;
  msg.req.id.idiag_dport = e.local.sin_port;
  std::memcpy(msg.req.id.idiag_src, &e.peer.sin_addr, sizeof e.peer.sin_addr);
  std::memcpy(msg.req.id.idiag_dst, &e.local.sin_addr, sizeof e.local.sin_addr);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    timeval wait{1, 0};  // the kernel answers at once; this only bounds a broken table
    ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n > 0) {
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          break;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport == e.peer.sin_port && m->id.idiag_dport == e.local.sin_port) {
          uid = m->idiag_uid;
          break;
        }
      }
    }
  }
  ::close(nl);
  return uid;
}

// The same lookup through the text form of the table, for kernels or sandboxes that keep
// the netlink interface closed. Addresses there are in the kernel's byte order as hex.
std::optional<uid_t> ask_proc_table(const Ends& e) {
  auto end_text = [](const sockaddr_in& a) {
    char t[32];
    std::snprintf(t, sizeof t, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(t);
  };
  const std::string own = end_text(e.peer), far = end_text(e.local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), " %*u: %63s %63s %x %*s %*s %*s %lu", local, remote, &state,
                    &uid) == 4 &&
        own == local && far == remote)
      return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::nullopt;
  if (auto uid = ask_sock_diag(*e)) return uid;
  return ask_proc_table(*e);
}

}  // namespace vemto

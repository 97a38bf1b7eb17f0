#include "shell/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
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

// Counts the forks this process came from, so a socket opened before one is known.
std::atomic<unsigned> fork_generation{0};
const bool kForksCounted = ::pthread_atfork(nullptr, nullptr, [] { ++fork_generation; }) == 0;

// A netlink socket to the kernel's socket table, kept for the lookups of the process:
// opening one per connection cost more than the lookup itself, and one per thread looked
// like a leak that grew with the threads. After any failure it is closed, so a late
// answer to an abandoned question can never be read as the next one's.
class DiagSocket {
 public:
  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() { drop(); }
  void forget() { drop(); }
  void prepare() {
    if (fd_ < 0) open();
  }

  // One exact lookup: the socket whose own end is the peer's address and whose far end
  // is ours.
  std::optional<uid_t> ask(const Ends& e) {
    // A forked child shares the parent's socket and would read its answers: its own.
    if (fd_ >= 0 && generation_ != fork_generation.load(std::memory_order_relaxed)) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0 && !open()) return std::nullopt;
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = ++seq_;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = e.peer.sin_port;
    msg.req.id.idiag_dport = e.local.sin_port;
    std::memcpy(msg.req.id.idiag_src, &e.peer.sin_addr, sizeof e.peer.sin_addr);
    std::memcpy(msg.req.id.idiag_dst, &e.local.sin_addr, sizeof e.local.sin_addr);
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(fd_, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg)) {
      drop();
      return std::nullopt;
    }
    // The kernel answers an exact lookup with one message: the socket, or an error when
    // the table has no such socket. Anything carrying another number is not ours.
    for (int datagrams = 0; datagrams < 8; ++datagrams) {
      alignas(nlmsghdr) char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        drop();
        return std::nullopt;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
          return std::nullopt;
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (m->id.idiag_sport == e.peer.sin_port && m->id.idiag_dport == e.local.sin_port &&
            std::memcmp(m->id.idiag_src, &e.peer.sin_addr, sizeof e.peer.sin_addr) == 0 &&
            std::memcmp(m->id.idiag_dst, &e.local.sin_addr, sizeof e.local.sin_addr) == 0)
          return static_cast<uid_t>(m->idiag_uid);
        return std::nullopt;
      }
    }
    drop();
    return std::nullopt;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) return false;
    generation_ = fork_generation.load(std::memory_order_relaxed);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval wait{1, 0};  // the kernel answers at once; this only bounds a broken table
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0) {
      drop();
      return false;
    }
    return true;
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  unsigned generation_ = 0;
  std::uint32_t seq_ = 0;
};

// A few sockets, each for one lookup at a time. Behind a single one, every connection
// accepted waited for the lookups of all the others, and a holder that lost its CPU
// held them all up.
constexpr int kTableSockets = 4;

struct SharedTable {
  struct Slot {
    std::mutex lock;
    DiagSocket socket;
  };
  Slot slots[kTableSockets];
  std::atomic<unsigned> turn{0};  // where a lookup that found every socket busy waits
};

SharedTable& shared_table() {
  static auto* table = new SharedTable;  // never destroyed: lookups may run at exit
  return *table;
}

std::optional<uid_t> ask_on(SharedTable::Slot& slot, const Ends& e) {
  const auto uid = slot.socket.ask(e);
  if (!kForksCounted) slot.socket.forget();  // it cannot be told whether it is still ours
  return uid;
}

std::optional<uid_t> ask_sock_diag(const Ends& e) {
  SharedTable& t = shared_table();
  for (auto& slot : t.slots) {
    std::unique_lock<std::mutex> g(slot.lock, std::try_to_lock);
    if (g.owns_lock()) return ask_on(slot, e);
  }
  auto& slot = t.slots[t.turn.fetch_add(1, std::memory_order_relaxed) % kTableSockets];
  std::lock_guard<std::mutex> g(slot.lock);
  return ask_on(slot, e);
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

std::optional<uid_t> peer_uid_of(const Ends& e) {
  if (auto uid = ask_sock_diag(e)) return uid;
  return ask_proc_table(e);
}

}  // namespace

void prepare_peer_lookups() {
  if (!kForksCounted) return;
  for (auto& slot : shared_table().slots) {
    std::lock_guard<std::mutex> g(slot.lock);
    slot.socket.prepare();
  }
}

std::optional<uid_t> loopback_peer_uid(int fd) {
  auto e = ends_of(fd);
  if (!e) return std::nullopt;
  return peer_uid_of(*e);
}

std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
  if (peer.sin_family != AF_INET || local.sin_family != AF_INET) return std::nullopt;
  return peer_uid_of(Ends{peer, local});
}

}  // namespace vemto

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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  static constexpr std::size_t kMostAsked = 16;  // in one datagram

  DiagSocket() = default;
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  ~DiagSocket() { drop(); }
  void forget() { drop(); }
  void prepare() {
    if (fd_ < 0) open();
  }

  // Exact lookups, all sent as one datagram: for each connection, the socket whose own end
  // is the peer's address and whose far end is ours. The kernel answers each in turn
  // while the datagram is taken, so the answers are all there to be read at once.
  // `uids[i]` answers `ends[i]`; one left empty had no answer.
  void ask(std::span<const Ends> ends, std::span<std::optional<uid_t>> uids) {
    // A forked child shares the parent's socket and would read its answers: its own.
    if (fd_ >= 0 && generation_ != fork_generation.load(std::memory_order_relaxed)) {
      ::close(fd_);
      fd_ = -1;
    }
    const std::size_t n = std::min(ends.size(), std::min(uids.size(), kMostAsked));
    if (n == 0 || (fd_ < 0 && !open())) return;
    struct Question {
      nlmsghdr head;
      inet_diag_req_v2 req;
    };
    Question questions[kMostAsked]{};
    const std::uint32_t first = seq_ + 1;
    for (std::size_t i = 0; i < n; ++i) {
      const Ends& e = ends[i];
      Question& q = questions[i];
      q.head.nlmsg_len = sizeof q;
      q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      q.head.nlmsg_flags = NLM_F_REQUEST;
      q.head.nlmsg_seq = ++seq_;
      q.req.sdiag_family = AF_INET;
      q.req.sdiag_protocol = IPPROTO_TCP;
      q.req.idiag_states = ~0u;
      q.req.id.idiag_sport = e.peer.sin_port;
      q.req.id.idiag_dport = e.local.sin_port;
      std::memcpy(q.req.id.idiag_src, &e.peer.sin_addr, sizeof e.peer.sin_addr);
      std::memcpy(q.req.id.idiag_dst, &e.local.sin_addr, sizeof e.local.sin_addr);
      q.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
      q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    const ssize_t size = static_cast<ssize_t>(n * sizeof(Question));
    if (::send(fd_, questions, static_cast<std::size_t>(size), 0) != size) {
      drop();
      return;
    }
    // Each question gets one message: its socket, or an error when the table has no such
    // socket. Anything carrying another number is not one of these.
    std::size_t answered = 0;
    bool done[kMostAsked] = {};
    mmsghdr got[kMostAsked];
    iovec parts[kMostAsked];
    for (int tries = 0; answered < n && tries < 8 + static_cast<int>(n); ++tries) {
      const std::size_t want = n - answered;
      for (std::size_t i = 0; i < want; ++i) {
        parts[i] = {replies_[i], sizeof replies_[i]};
        got[i] = {};
        got[i].msg_hdr.msg_iov = &parts[i];
        got[i].msg_hdr.msg_iovlen = 1;
      }
      const int count = ::recvmmsg(fd_, got, static_cast<unsigned>(want), MSG_WAITFORONE, nullptr);
      if (count <= 0) {
        if (count < 0 && errno == EINTR) continue;
        drop();
        return;
      }
      for (int d = 0; d < count; ++d) {
        if (got[d].msg_hdr.msg_flags & MSG_TRUNC) {
          drop();
          return;
        }
        int left = static_cast<int>(got[d].msg_len);
        for (auto* h = reinterpret_cast<nlmsghdr*>(replies_[d]); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
          const std::uint32_t i = h->nlmsg_seq - first;  // wraps past the batch when not ours
          if (i >= n || done[i]) continue;
          done[i] = true;
          ++answered;
          if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
              h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
          const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
          const Ends& e = ends[i];
          if (m->id.idiag_sport == e.peer.sin_port && m->id.idiag_dport == e.local.sin_port &&
              std::memcmp(m->id.idiag_src, &e.peer.sin_addr, sizeof e.peer.sin_addr) == 0 &&
              std::memcmp(m->id.idiag_dst, &e.local.sin_addr, sizeof e.local.sin_addr) == 0)
            uids[i] = static_cast<uid_t>(m->idiag_uid);
        }
      }
    }
    if (answered < n) drop();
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
  // An answer is one message of a few hundred bytes.
  alignas(nlmsghdr) char replies_[kMostAsked][2048];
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

void ask_on(SharedTable::Slot& slot, std::span<const Ends> ends,
            std::span<std::optional<uid_t>> uids) {
  slot.socket.ask(ends, uids);
  if (!kForksCounted) slot.socket.forget();  // it cannot be told whether it is still ours
}

void ask_sock_diag(std::span<const Ends> ends, std::span<std::optional<uid_t>> uids) {
  SharedTable& t = shared_table();
  for (auto& slot : t.slots) {
    std::unique_lock<std::mutex> g(slot.lock, std::try_to_lock);
    if (g.owns_lock()) return ask_on(slot, ends, uids);
  }
  auto& slot = t.slots[t.turn.fetch_add(1, std::memory_order_relaxed) % kTableSockets];
  std::lock_guard<std::mutex> g(slot.lock);
  ask_on(slot, ends, uids);
}

// The same lookup through the text form of the table, for kernels or sandboxes that keep
// the netlink interface closed, for the ends still unanswered. Addresses there are in the
// kernel's byte order as hex.
void ask_proc_table(std::span<const Ends> ends, std::span<std::optional<uid_t>> uids) {
  auto end_text = [](const sockaddr_in& a) {
    char t[32];
    std::snprintf(t, sizeof t, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(t);
  };
  std::vector<std::pair<std::string, std::string>> wanted(ends.size());
  std::size_t left = 0;
  for (std::size_t i = 0; i < ends.size(); ++i)
    if (!uids[i]) {
      wanted[i] = {end_text(ends[i].peer), end_text(ends[i].local)};
      ++left;
    }
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (left > 0 && std::getline(table, line)) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), " %*u: %63s %63s %x %*s %*s %*s %lu", local, remote, &state,
                    &uid) != 4)
      continue;
    for (std::size_t i = 0; i < ends.size(); ++i)
      if (!uids[i] && wanted[i].first == local && wanted[i].second == remote) {
        uids[i] = static_cast<uid_t>(uid);
        --left;
      }
  }
}

void peer_uids_of(std::span<const Ends> ends, std::span<std::optional<uid_t>> uids) {
  for (std::size_t at = 0; at < ends.size(); at += DiagSocket::kMostAsked) {
    const std::size_t n = std::min(DiagSocket::kMostAsked, ends.size() - at);
    ask_sock_diag(ends.subspan(at, n), uids.subspan(at, n));
  }
  for (const auto& uid : uids)
    if (!uid) return ask_proc_table(ends, uids);
}

std::optional<uid_t> peer_uid_of(const Ends& e) {
  std::optional<uid_t> uid;
  peer_uids_of({&e, 1}, {&uid, 1});
  return uid;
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

void loopback_peer_uids(std::span<const sockaddr_in> peers, const sockaddr_in& local,
                        std::span<std::optional<uid_t>> uids) {
  const std::size_t total = std::min(peers.size(), uids.size());
  for (std::size_t from = 0; from < total; from += DiagSocket::kMostAsked) {
    Ends ends[DiagSocket::kMostAsked];
    std::size_t at[DiagSocket::kMostAsked];  // where each asked end's answer goes
    std::optional<uid_t> got[DiagSocket::kMostAsked];
    std::size_t n = 0;
    for (std::size_t i = from; i < total && i < from + DiagSocket::kMostAsked; ++i) {
      uids[i].reset();
      if (peers[i].sin_family != AF_INET || local.sin_family != AF_INET) continue;
      ends[n] = Ends{peers[i], local};
      at[n++] = i;
    }
    peer_uids_of({ends, n}, {got, n});
    for (std::size_t k = 0; k < n; ++k) uids[at[k]] = got[k];
  }
}

}  // namespace vemto

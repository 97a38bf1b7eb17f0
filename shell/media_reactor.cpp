#include "shell/media_reactor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/peer_owner.h"

namespace vemto {
namespace {

// Most of an answer the kernel holds for a client beyond what the client's
// window takes. Left to itself it holds megabytes for each client that has
// stopped reading (a paused player), and a few hundred such clients push the
// whole machine's TCP into memory pressure. Data a reader is taking leaves this
// part at once, so a fast one is not slowed.
constexpr int kUnsentLimit = 128 << 10;
constexpr int kMinWaiting = 2;  // workers kept waiting for the next event
// Events one worker takes from one wait, and connections it takes from the listen queue
// at once. Under many short requests a worker that comes back finds the next ones ready
// and serves them without sleeping: one event a wait cost each request a sleep and a
// wake of another thread, which was most of what it cost beyond the kernel's own work.
constexpr int kEventBatch = 16;
constexpr int kAcceptBatch = 16;
// More than this many waiting, a worker that has had no event for its idle time ends.
// Ended as soon as a busy moment passed, workers were started and ended by the hundred
// a second under a steady load: the wait hands events to the worker that waited last,
// so the others go without for a while even then.
constexpr int kMaxWaiting = 8;
// Workers only ever wait for the disk or a few milliseconds for a fast reader,
// never for a client that stalls: a small pool serves any number of
// connections.
constexpr int kMaxThreads = 64;
// Connections held at once, whatever the descriptor limit: far more than the
// web view ever opens, and each held one costs a descriptor or two and a few
// hundred bytes.
constexpr int kMaxConnections = 4096;
constexpr int kMinConnections = 4;
// How often parked connections are checked against their time limits, while any
// are.
constexpr int kSweepMs = 50;
constexpr std::uint64_t kListenerId = 0;

using ConnPtr = std::unique_ptr<MediaConnection>;

struct Reactor {
  MediaRoutes routes;
  ConnectionTimings timings;
  Millis accept_retry;
  Millis idle_end;
  sockaddr_in own_end{};  // the listener's address: the local end of every connection
  uid_t own_uid = ::getuid();
  int listener = -1;
  // The unsent limit set on the listener, which every accepted socket takes over.
  bool listener_limits_unsent = false;
  int epoll = -1;
  int max_connections = kMaxConnections;
  int max_threads = kMaxThreads;
  std::atomic<int> held{0};     // connections accepted and not yet closed
  std::atomic<int> threads{0};  // workers alive
  std::atomic<int> idle{0};     // workers waiting in epoll_wait
  std::atomic<int> parked_count{0};
  std::atomic<std::int64_t> next_sweep{0};  // steady clock, nanoseconds
  std::atomic<std::uint64_t> next_id{kListenerId + 1};
  std::mutex lock;  // guards the table
  std::unordered_map<std::uint64_t, ConnPtr> parked;
};

// Every local process can reach the port. A socket and an open media file per
// connection, bounded to an eighth of the soft limit, leave at least three
// quarters of the descriptors to the rest of the studio (data files, the
// bridge, the HTTP client).
int connection_bound() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const rlim_t bound = rl.rlim_cur / 8;
  return static_cast<int>(std::clamp<rlim_t>(bound, kMinConnections, kMaxConnections));
}

// Hands the connection to the table until its socket is ready; epoll is told
// under the table's lock, so nobody can close the socket in between.
void park(Reactor& r, ConnPtr c, std::uint32_t events) {
  MediaConnection& conn = *c;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = conn.id;
  std::lock_guard<std::mutex> g(r.lock);
  const bool added = conn.registered;
  conn.registered = true;
  r.parked.emplace(conn.id, std::move(c));
  r.parked_count.store(static_cast<int>(r.parked.size()));
  if (::epoll_ctl(r.epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.fd, &ev) != 0) {
    r.parked.erase(conn.id);  // closes it: no event would ever come for it
    r.parked_count.store(static_cast<int>(r.parked.size()));
  }
}

// Takes a parked connection back for the worker whose event named it; null when
// the sweep or an eviction closed it in the meantime.
ConnPtr unpark(Reactor& r, std::uint64_t id) {
  std::lock_guard<std::mutex> g(r.lock);
  const auto it = r.parked.find(id);
  if (it == r.parked.end()) return nullptr;
  ConnPtr c = std::move(it->second);
  r.parked.erase(it);
  r.parked_count.store(static_cast<int>(r.parked.size()));
  return c;
}

// Runs one connection as far as its socket allows now, then parks or closes it.
// `may_hold`: nothing else of this worker's waits behind the connection, so it may keep
// the worker while a fast reader takes its answer.
void serve(Reactor& r, ConnPtr c, bool may_hold) {
  try {
    switch (drive_connection(*c, r.routes, r.timings, may_hold)) {
      case ConnectionWait::Readable:
        return park(r, std::move(c), EPOLLIN);
      case ConnectionWait::Writable:
        return park(r, std::move(c), EPOLLOUT);
      case ConnectionWait::Close:
        return;
    }
  } catch (const std::exception& e) {
    // Only this connection ends, but a fault of ours must not pass unseen.
    std::fprintf(stderr, "vemto-studio: media request failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vemto-studio: media request failed\n");
  }
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(MediaClock::now().time_since_epoch())
      .count();
}

// Closes the parked connections whose time is up: heads that did not arrive
// whole in time, readers that took nothing for the whole send time-out,
// lingering connections after their while. One worker at a time.
void sweep(Reactor& r) {
  std::int64_t due = r.next_sweep.load();
  const std::int64_t now = now_ns();
  if (now < due || !r.next_sweep.compare_exchange_strong(due, now + kSweepMs * 1000000ll)) return;
  std::vector<ConnPtr> expired;
  {
    std::lock_guard<std::mutex> g(r.lock);
    const auto t = MediaClock::now();
    for (auto it = r.parked.begin(); it != r.parked.end();) {
      if (it->second->deadline <= t) {
        expired.push_back(std::move(it->second));
        it = r.parked.erase(it);
      } else {
        ++it;
      }
    }
    r.parked_count.store(static_cast<int>(r.parked.size()));
  }
  // Closed outside the lock.
}

// At the bound, the parked connection that has gone longest without progress
// makes room for a new one: idle and stalled sockets cannot keep the web view
// out. False when every held connection is being served.
bool evict_oldest(Reactor& r) {
  ConnPtr victim;
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto oldest = r.parked.end();
    for (auto it = r.parked.begin(); it != r.parked.end(); ++it)
      if (oldest == r.parked.end() || it->second->last_progress < oldest->second->last_progress)
        oldest = it;
    if (oldest == r.parked.end()) return false;
    victim = std::move(oldest->second);
    r.parked.erase(oldest);
    r.parked_count.store(static_cast<int>(r.parked.size()));
  }
  return true;
}

// The listener wakes one worker at a time: it is armed for one event, and the
// worker that takes it arms it again once it is done taking. Armed for every
// waiting worker, a new connection woke them all, and each one woken started
// another thread.
void arm_listener(Reactor& r) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerId;
  ::epoll_ctl(r.epoll, EPOLL_CTL_MOD, r.listener, &ev);
}

// Takes one connection from the listen queue; null when there was none, or it cannot be
// held. `peer` gets its client's address. `none_left` tells that the queue is empty or
// that nothing more can be taken now.
ConnPtr accept_one(Reactor& r, bool& none_left, sockaddr_in& peer) {
  none_left = true;
  if (r.held.load() >= r.max_connections && !evict_oldest(r)) {
    std::this_thread::sleep_for(r.accept_retry);  // all held ones are busy: they end soon
    return nullptr;
  }
  peer = {};
  socklen_t peer_len = sizeof peer;
  const int fd = ::accept4(r.listener, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // A connection that left before it was taken, or a signal: the next one may be there.
    none_left = err != EINTR && err != ECONNABORTED;
    // Out of descriptors or memory: let running requests finish before trying
    // again.
    if (none_left && err != EAGAIN && err != EWOULDBLOCK)
      std::this_thread::sleep_for(r.accept_retry);
    return nullptr;
  }
  none_left = false;
  if (!r.listener_limits_unsent)
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
  r.held.fetch_add(1);
  const std::uint64_t id = r.next_id.fetch_add(1, std::memory_order_relaxed);
  ConnPtr c;
  try {
    c = std::make_unique<MediaConnection>(id, fd, &r.held);
  } catch (...) {
    ::close(fd);
    r.held.fetch_sub(1);
    return nullptr;
  }
  if (peer_len != sizeof peer) return nullptr;
  return c;
}

// Takes what the listen queue holds, a few at most. Any local user can reach the port:
// only this user's own processes are served, and nothing of another's request is read.
// The owners of all the connections taken are asked about at once. False when the queue
// is empty, or nothing more can be taken now.
bool accept_some(Reactor& r, std::vector<ConnPtr>& taken) {
  ConnPtr got[kAcceptBatch];
  sockaddr_in peers[kAcceptBatch];
  std::size_t n = 0;
  bool none_left = false;
  for (int i = 0; i < kAcceptBatch && !none_left; ++i)
    if ((got[n] = accept_one(r, none_left, peers[n]))) ++n;
  std::optional<uid_t> owners[kAcceptBatch];
  if (n > 0) loopback_peer_uids({peers, n}, r.own_end, {owners, n});
  for (std::size_t i = 0; i < n; ++i) {
    if (owners[i] != r.own_uid) continue;  // closed as it goes out of scope
    try {
      expect_request(*got[i], r.timings);
    } catch (...) {
      continue;
    }
    taken.push_back(std::move(got[i]));
  }
  return !none_left;
}

void spawn_worker(Reactor* r);

// What one worker holds between taking its events and waiting again: maybe the listener,
// and the connections it took, of which `next` on are not yet served.
struct WorkerTurn {
  Reactor* r;
  bool held;
  std::vector<ConnPtr>& ready;
  std::size_t next;
  // Before this worker may be held long, the listener is armed again and the
  // connections still behind the one it serves go to other workers: parked for any
  // event, they are ready at once. Served in turn, each one waited for all the
  // thumbnails being made before it.
  static void let_go(void* self) {
    auto* t = static_cast<WorkerTurn*>(self);
    if (t->held) {
      t->held = false;
      arm_listener(*t->r);
    }
    for (std::size_t i = t->next; i < t->ready.size(); ++i)
      park(*t->r, std::move(t->ready[i]), EPOLLIN | EPOLLOUT);
    t->ready.resize(std::min(t->next, t->ready.size()));
  }
};

// Workers wait in epoll_wait on the listening socket and on every parked
// connection; an event wakes one of them, which accepts or drives that
// connection until it would have to wait for its client again. A worker that
// takes the last waiting place starts a replacement first, so the next event
// never waits behind this one's work. The events a worker took at once are
// served in turn: only the last of them may hold the worker for a fast reader.
void worker(Reactor* r) {
  auto last_event = MediaClock::now();
  epoll_event events[kEventBatch];
  std::vector<ConnPtr> ready;
  ready.reserve(kEventBatch + kAcceptBatch);
  for (;;) {
    r->idle.fetch_add(1);
    const int n =
        ::epoll_wait(r->epoll, events, kEventBatch, r->parked_count.load() > 0 ? kSweepMs : 1000);
    const int waiting = r->idle.fetch_sub(1) - 1;
    const auto now = MediaClock::now();
    if (n > 0) {
      last_event = now;
      if (waiting == 0) spawn_worker(r);  // somebody must take the next event now
      // The worker that took the listener keeps it while the listen queue holds more,
      // and takes the next connections itself before it serves the last one it holds;
      // it arms the listener again before that last one, which may hold it for its
      // client or take long for reasons of its own (a history check behind a save, a
      // slow disk), and before any wait for a thumbnail being made. Armed any sooner,
      // the listener woke a second worker for connections this one was about to take,
      // and under many short requests those switches of threads and CPUs cost more
      // than the requests themselves.
      WorkerTurn turn{r, false, ready, 0};
      bool more = false;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kListenerId) {
          more = accept_some(*r, ready);
          turn.held = true;
        } else if (ConnPtr c = unpark(*r, events[i].data.u64)) {
          ready.push_back(std::move(c));
        }
      }
      before_long_wait = {&WorkerTurn::let_go, &turn};
      for (;;) {
        if (turn.held && more && ready.size() - turn.next <= 1) {
          ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(turn.next));
          turn.next = 0;
          more = accept_some(*r, ready);
          continue;
        }
        if (turn.next >= ready.size()) break;
        const bool last = turn.next + 1 == ready.size();
        ConnPtr c = std::move(ready[turn.next++]);
        if (last) WorkerTurn::let_go(&turn);
        serve(*r, std::move(c), last);
      }
      WorkerTurn::let_go(&turn);
      before_long_wait = {};
      ready.clear();
    }
    // Only now: closing a thousand expired connections takes milliseconds, which the
    // events just taken, the listener's among them, would have waited for.
    sweep(*r);
    const int now_waiting = r->idle.load();
    if (n == 0 && now_waiting >= kMaxWaiting && now - last_event >= r->idle_end)
      break;  // enough others wait: this one ends
    if (now_waiting + 1 < kMinWaiting) spawn_worker(r);
  }
  r->threads.fetch_sub(1);
}

// Takes a thread place under the bound; false when every place is taken.
bool take_thread_place(Reactor* r) {
  int n = r->threads.load();
  while (n < r->max_threads)
    if (r->threads.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void spawn_worker(Reactor* r) {
  if (!take_thread_place(r)) return;
  try {
    std::thread(worker, r).detach();
  } catch (...) {
    // No thread to be had now: the running ones go back to waiting when done.
    r->threads.fetch_sub(1);
  }
}

}  // namespace

void start_media_reactor(int listener, MediaRoutes routes, const ConnectionTimings& timings,
                         Millis accept_retry, Millis idle_end) {
  // Lives as long as the process: its threads are never stopped.
  auto* r = new Reactor;
  r->idle_end = idle_end;
  r->routes = std::move(routes);
  r->timings = timings;
  r->accept_retry = accept_retry;
  r->listener = listener;
  r->listener_limits_unsent = ::setsockopt(listener, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit,
                                           sizeof kUnsentLimit) == 0;
  // The kernel hands over a connection once its first bytes are in, so nearly every
  // request is whole when it is taken: a connection taken before them was parked, and
  // woke a second worker for the rest. One that sends nothing waits in the kernel,
  // costing no descriptor of ours, and is handed over after a second all the same, so
  // the head time-out still ends it.
  const int defer_seconds = 1;
  ::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_seconds, sizeof defer_seconds);
  r->max_connections = connection_bound();
  r->max_threads = std::min(kMaxThreads, r->max_connections);
  r->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (r->epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  prepare_peer_lookups();
  socklen_t own_len = sizeof r->own_end;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&r->own_end), &own_len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(r->epoll, EPOLL_CTL_ADD, listener, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  // A client that leaves while a file is being sent must not raise SIGPIPE for
  // the whole process. The mask is set only around the creation of the first
  // worker, which passes it on to every later one.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  try {
    for (int i = 0; i < kMinWaiting; ++i) {
      r->threads.fetch_add(1);
      try {
        std::thread(worker, r).detach();
      } catch (...) {
        r->threads.fetch_sub(1);
        throw;
      }
    }
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace vemto

#include "shell/media_connection.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>

#include "shell/tcp_queues.h"

namespace vemto {
namespace {

// Largest piece handed to sendfile at once. The kernel sends what the socket
// takes and returns, so a large piece only saves calls; the file is never in
// our memory.
constexpr std::size_t kSendPiece = 16 << 20;
constexpr std::size_t kPiece = 65536;  // read-and-send pieces where sendfile is refused
constexpr std::size_t kReadSize = 16384;
constexpr std::uint64_t kInlineBody = 16384;  // sent from memory with the head
// Most a lingering connection reads at one wake-up before it waits its turn
// again, so a client that keeps sending cannot hold a worker.
constexpr std::size_t kLingerReadLimit = 1 << 20;
// Longest a worker stays with one fast reader before it lets the connection
// wait its turn with the others, so that a few endless readers cannot hold
// every worker.
constexpr auto kHoldLimit = std::chrono::milliseconds(200);

enum class Step { Done, Blocked, Closed };

// Feeds what has arrived to the reader. Done when the request is complete or
// cannot be, Blocked when more must come, Closed when the client left or sent
// nothing before closing: such a client gets no answer.
Step read_request(MediaConnection& c) {
  MediaHeadReader& reader = *c.reader;
  for (;;) {
    char buf[kReadSize];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
      return Step::Closed;
    }
    c.received += static_cast<std::uint64_t>(n);
    if (n == 0) {
      if (!reader.got_some() && c.in.empty()) return Step::Closed;
      reader.end_of_input();
      return Step::Done;
    }
    // Parsed where it landed; only what the reader leaves waits in `in`.
    std::string_view data(buf, static_cast<std::size_t>(n));
    if (!c.in.empty()) {
      c.in.append(data);
      data = c.in;
    }
    data.remove_prefix(reader.feed(data));
    if (reader.failed()) return Step::Done;
    // A head larger than one read takes a while to come and be parsed.
    if (static_cast<std::size_t>(n) == sizeof buf && !reader.done()) run_before_long_wait();
    if (c.in.empty())
      c.in.assign(data);
    else
      c.in.erase(0, c.in.size() - data.size());
    if (reader.done()) return Step::Done;
  }
}

void note_progress(MediaConnection& c, Millis limit) {
  c.last_progress = MediaClock::now();
  c.deadline = c.last_progress + limit;
}

// Sends buf from `at` on; Done when all of it is out, Blocked when the client
// must take more first, Closed on a failure. `more`: the file follows, so the
// kernel holds a short head back to go out with it instead of in a segment of
// its own.
Step send_buffer(MediaConnection& c, const std::string& buf, std::size_t& at, Millis send_timeout,
                 bool more = false) {
  while (at < buf.size()) {
    const ssize_t n =
        ::send(c.fd, buf.data() + at, buf.size() - at, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      note_progress(c, send_timeout);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Step::Blocked;
    } else {
      return Step::Closed;
    }
  }
  return Step::Done;
}

// Sends what the socket takes now. Done when the whole answer is out or the
// file ended early (it shrank), Blocked when the client must take more first,
// Closed on a failure.
Step write_answer(MediaConnection& c, Millis send_timeout) {
  MediaAnswer& a = c.answer;
  if (a.left > 0 && a.left <= kInlineBody && c.out_at == 0 && !a.text.empty()) {
    // A short body goes out with its head in one write: handing a few pages to
    // sendfile cost more than copying them.
    const std::size_t head = a.text.size();
    a.text.resize(head + static_cast<std::size_t>(a.left));
    ssize_t n;
    do {
      n = ::pread(a.file, a.text.data() + head, static_cast<std::size_t>(a.left), a.off);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Step::Closed;
    a.text.resize(head + static_cast<std::size_t>(n));  // less when the file shrank
    a.off += n;
    a.left = 0;
  }
  if (Step s = send_buffer(c, a.text, c.out_at, send_timeout, a.left > 0); s != Step::Done)
    return s;
  if (!a.text.empty()) std::string().swap(a.text);  // a page may be large; it is sent
  c.out_at = 0;
  while (a.left > 0 && !c.plain_reads) {
    // The kernel copies from the page cache to the socket.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(a.left, kSendPiece));
    const ssize_t n = ::sendfile(c.fd, a.file, &a.off, want);
    if (n > 0) {
      a.left -= static_cast<std::uint64_t>(n);
      note_progress(c, send_timeout);
      // Less than asked means the socket is full (or the file ended): asking
      // again now would only read a piece of the file to be told to wait.
      if (static_cast<std::size_t>(n) < want && a.left > 0) return Step::Blocked;
      continue;
    }
    if (n == 0) return Step::Done;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return Step::Blocked;
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
      c.plain_reads = true;  // read and write instead
      break;
    }
    return Step::Closed;
  }
  while (c.piece_at < c.piece.size() || a.left > 0) {
    if (c.piece_at == c.piece.size()) {
      c.piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(a.left, kPiece)));
      const ssize_t n = ::pread(a.file, c.piece.data(), c.piece.size(), a.off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Step::Closed;
      if (n == 0) return Step::Done;
      c.piece.resize(static_cast<std::size_t>(n));
      c.piece_at = 0;
      a.off += n;
      a.left -= static_cast<std::uint64_t>(n);
    }
    if (Step s = send_buffer(c, c.piece, c.piece_at, send_timeout); s != Step::Done) return s;
  }
  return Step::Done;
}

// True when the socket has something to read within `wait` (or has failed).
bool readable_soon(int fd, std::chrono::microseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const timespec t{0, static_cast<long>(wait.count()) * 1000};
  return ::ppoll(&p, 1, &t, nullptr) > 0;
}

// True when the socket takes more within `wait` (or has failed, which the next
// send finds out).
bool writable_soon(int fd, Millis wait) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Reads and drops what a lingering connection's client sends; over when the
// client closes or its time is up, else it waits for more.
ConnectionWait drain_lingering(MediaConnection& c) {
  char buf[kReadSize];
  std::size_t taken = 0;
  while (taken < kLingerReadLimit) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return ConnectionWait::Close;  // the client closed, or the connection
                                     // failed
    }
  }
  return MediaClock::now() < c.deadline ? ConnectionWait::Readable : ConnectionWait::Close;
}

// Closing a socket with unread input makes the kernel reset the connection and
// drop the part of the answer it still holds: a client that sent more during
// the answer (a second request, a body) lost the answer's tail. The write side
// is shut instead, so the client sees the answer end, and the connection closes
// once the client does, or after a while.
//
// With nothing unread and the whole answer gone out to the client's side, there is
// nothing a reset could drop, and the close is plain: lingering cost every short
// answer a wait for the client's close, on another worker.
ConnectionWait linger(MediaConnection& c, const ConnectionTimings& t) {
  const auto queues = tcp_queues(c.fd, c.received);
  if (queues && queues->unsent == 0 && queues->unread == 0) return ConnectionWait::Close;
  if (::shutdown(c.fd, SHUT_WR) != 0) return ConnectionWait::Close;
  if (c.answer.file >= 0) {
    ::close(c.answer.file);
    c.answer.file = -1;
  }
  c.lingering = true;
  c.deadline = MediaClock::now() + t.close_linger;
  // Its answer is whole: the first to make room when the server is full.
  c.last_progress = MediaClock::time_point::min();
  return drain_lingering(c);
}

}  // namespace

MediaConnection::~MediaConnection() {
  if (answer.file >= 0) ::close(answer.file);
  ::close(fd);
  held->fetch_sub(1);
}

void expect_request(MediaConnection& c, const ConnectionTimings& t) {
  c.reader = std::make_unique<MediaHeadReader>();
  c.last_progress = MediaClock::now();
  // A total for the whole head: a client sending a byte now and then gets no
  // more time than one sending nothing.
  c.deadline = c.last_progress + t.head_timeout;
}

ConnectionWait drive_connection(MediaConnection& c, const MediaRoutes& routes,
                                const ConnectionTimings& t, bool may_hold) {
  if (c.lingering) return drain_lingering(c);
  if (!c.answering) {
    Step step = read_request(c);
    // A client's request follows its connect at once, and is often still on its
    // way when the connection is taken: a moment's wait spares parking it and
    // waking a worker again. Only once, before any byte: a client that stalls
    // waits parked. Only while no other connection is held, too: with others in
    // progress there are their events to take meanwhile, and the wait cost a
    // switch of threads for nearly every connection.
    if (step == Step::Blocked && may_hold && !c.head_waited && c.in.empty() &&
        !c.reader->got_some() && c.held->load(std::memory_order_relaxed) <= 1) {
      c.head_waited = true;
      if (readable_soon(c.fd, t.head_first_wait)) step = read_request(c);
    }
    if (step == Step::Closed) return ConnectionWait::Close;
    if (step == Step::Blocked) return ConnectionWait::Readable;
    c.answering = true;
    std::string().swap(c.in);
    note_progress(c, t.send_timeout);
    if (c.reader->failed() && !c.reader->head_whole()) {
      error_answer(c.answer, 400, "Bad Request");
    } else {
      if (!route_request(routes, c.reader->head(), c.answer)) return ConnectionWait::Close;
    }
    c.reader.reset();
  }
  // A reader taking the answer as fast as it comes keeps its worker: handed
  // back and forth through the shared epoll set, a stream hopped between
  // threads and CPUs at every full socket. One that has not taken what it was
  // sent for a moment, or has held the worker a while, waits parked and holds
  // no worker. A client that never reads costs no wait: the first full socket
  // always parks.
  const auto held_until = MediaClock::now() + kHoldLimit;
  Step step;
  while ((step = write_answer(c, t.send_timeout)) == Step::Blocked)
    if (!may_hold || !c.reader_came_back || !writable_soon(c.fd, t.fast_reader_wait) ||
        MediaClock::now() >= held_until) {
      c.reader_came_back = true;  // when it is woken next, the client took some
      return ConnectionWait::Writable;
    }
  if (step == Step::Done) return linger(c, t);
  return ConnectionWait::Close;
}

}  // namespace vemto

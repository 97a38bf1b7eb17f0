// The only source that includes Beast and Asio: they compile slowly.
#include "shell/media_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/folders.h"
#include "core/timing.h"
#include "core/media_files.h"
#include "core/media_request.h"
#include "shell/peer_owner.h"

// <utility> must come before Asio with g++ 12, so clang-format may not sort these.
// clang-format off
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

namespace vemto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string_view view_of(beast::string_view v) {
  return {v.data(), v.size()};
}

// Largest piece handed to sendfile at once. The kernel sends what the socket takes and
// returns, so a large piece only saves calls; the file is never in our memory.
constexpr std::size_t kSendPiece = 16 << 20;
constexpr std::size_t kPiece = 65536;  // read-and-send pieces where sendfile is refused
constexpr std::size_t kHeaderLimit = 65536;
constexpr std::uint64_t kBodyLimit = 1 << 20;  // bodies are read only to be dropped
constexpr std::size_t kReadSize = 16384;
// Most a lingering connection reads at one wake-up before it waits its turn again, so a
// client that keeps sending cannot hold a worker.
constexpr std::size_t kLingerReadLimit = 1 << 20;
// Most of an answer the kernel holds for a client beyond what the client's window takes.
// Left to itself it holds megabytes for each client that has stopped reading (a paused
// player), and a few hundred such clients push the whole machine's TCP into memory
// pressure. Data a reader is taking leaves this part at once, so a fast one is not slowed.
constexpr int kUnsentLimit = 128 << 10;
constexpr int kMinWaiting = 2;  // workers kept waiting for the next event
constexpr int kMaxWaiting = 8;  // more than this many waiting, a finished worker ends
// Workers only ever wait for the disk or a few milliseconds for a fast reader, never for
// a client that stalls: a small pool serves any number of connections.
constexpr int kMaxThreads = 64;
// Connections held at once, whatever the descriptor limit: far more than the web view
// ever opens, and each held one costs a descriptor or two and a few hundred bytes.
constexpr int kMaxConnections = 4096;
constexpr int kMinConnections = 4;
// Longest a worker stays with one fast reader before it lets the connection wait its turn
// with the others, so that a few endless readers cannot hold every worker.
constexpr auto kHoldLimit = std::chrono::milliseconds(200);
// How often held connections are checked against their time limits, while any are held.
constexpr int kSweepMs = 50;
constexpr std::uint64_t kListenerId = 0;
constexpr const char* kServerName = "VemtoStudioMedia/1.0";

using Clock = std::chrono::steady_clock;

// Request bodies are never used; they are read only so that closing the connection
// after the answer does not reset it. This body keeps none of their bytes.
struct DroppedBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(boost::system::error_code& ec) { ec = {}; }
  };
};

using Parser = http::request_parser<DroppedBody>;
using Request = http::request<DroppedBody>;

// One connection from accept to close. Exactly one party owns it at a time: a worker
// driving it, or the table of parked connections while it waits for its socket.
struct Conn {
  std::uint64_t id = 0;
  int fd = -1;
  std::atomic<int>* held = nullptr;  // the server's count of connections held
  bool registered = false;           // known to epoll
  bool answering = false;            // the head is in; the answer is being sent
  bool reader_came_back = false;     // it filled its socket once and the client took some
  bool head_waited = false;          // it had its moment's wait for the request's first bytes
  bool lingering = false;            // the answer is out; what still comes is dropped
  // Until then the whole head must arrive; afterwards the client must take some of the
  // answer within the send time-out; once lingering, the connection closes then.
  Clock::time_point deadline;
  Clock::time_point last_progress;  // the oldest is let go first when the table is full
  // Request side.
  std::string in;  // bytes received that the parser has not taken yet
  std::unique_ptr<Parser> parser;
  // Answer side: text first, then `left` bytes of `file` from `off`.
  std::string out;
  std::size_t out_at = 0;
  int file = -1;
  off_t off = 0;
  std::uint64_t left = 0;
  bool plain_reads = false;  // sendfile refused this file: read and send pieces
  std::string piece;
  std::size_t piece_at = 0;

  Conn(std::uint64_t conn_id, int conn_fd, std::atomic<int>* count)
      : id(conn_id), fd(conn_fd), held(count) {}
  ~Conn() {
    if (file >= 0) ::close(file);
    ::close(fd);
    held->fetch_sub(1);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

using ConnPtr = std::unique_ptr<Conn>;

struct Server {
  MediaDirGetter dir_getter;
  MediaHtmlGetter html_getter;
  MediaHistoryTest history_names;
  std::string own_host;   // "127.0.0.1:" + port: the only Host we answer
  sockaddr_in own_end{};  // the listener's address: the local end of every connection
  uid_t own_uid = ::getuid();
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int listener = -1;
  int epoll = -1;
  // The time-outs in force when the server started.
  Millis head_timeout = durations().media_request_head_timeout;
  Millis send_timeout = durations().media_send_timeout;
  Millis accept_retry = durations().media_accept_retry;
  Millis fast_reader_wait = durations().media_fast_reader_wait;
  std::chrono::microseconds head_first_wait = durations().media_head_first_wait;
  Millis close_linger = durations().media_close_linger;
  int max_connections = kMaxConnections;
  int max_threads = kMaxThreads;
  std::atomic<int> held{0};     // connections accepted and not yet closed
  std::atomic<int> threads{0};  // workers alive
  std::atomic<int> idle{0};     // workers waiting in epoll_wait
  std::atomic<int> parked_count{0};
  std::atomic<std::int64_t> next_sweep{0};  // steady clock, nanoseconds
  std::mutex lock;                          // guards the two below
  std::uint64_t next_id = kListenerId + 1;
  std::unordered_map<std::uint64_t, ConnPtr> parked;
};

// Every local process can reach the port. A socket and an open media file per
// connection, bounded to an eighth of the soft limit, leave at least three quarters of
// the descriptors to the rest of the studio (data files, the bridge, the HTTP client).
int connection_bound() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const rlim_t bound = rl.rlim_cur / 8;
  return static_cast<int>(std::clamp<rlim_t>(bound, kMinConnections, kMaxConnections));
}

// The date header's value in the fixed English form, whatever locale the window set. It
// changes once a second: each thread formats it only then.
std::string_view http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formatted = -1;
  thread_local char buf[64];
  thread_local int len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != formatted) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                        tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
    formatted = now;
  }
  return {buf, static_cast<std::size_t>(len)};
}

// An answer's head, written in one buffer: the status line and the server's own two
// headers first, then the answer's headers in the order they are added.
class Head {
 public:
  Head(std::string& out, int status, std::string_view reason) : h_(out) {
    h_.clear();
    h_.reserve(256);
    h_ += "HTTP/1.0 ";
    number(static_cast<std::uint64_t>(status));
    h_ += ' ';
    h_ += reason;
    h_ += "\r\nServer: ";
    h_ += kServerName;
    h_ += "\r\nDate: ";
    h_ += http_date();
    h_ += "\r\n";
  }
  Head& field(std::string_view name, std::string_view value) {
    h_ += name;
    h_ += ": ";
    h_ += value;
    h_ += "\r\n";
    return *this;
  }
  Head& field(std::string_view name, std::uint64_t value) {
    h_ += name;
    h_ += ": ";
    number(value);
    h_ += "\r\n";
    return *this;
  }
  // "bytes a-b/size"
  Head& content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
    h_ += "Content-Range: bytes ";
    number(first);
    h_ += '-';
    number(last);
    h_ += '/';
    number(size);
    h_ += "\r\n";
    return *this;
  }
  void end() { h_ += "\r\n"; }

 private:
  void number(std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    h_.append(buf, r.ptr);
  }
  std::string& h_;
};

void reply_error(Conn& c, int status, std::string_view reason) {
  std::string title = std::to_string(status);
  title += ' ';
  title += reason;
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  body += title;
  body += "</title></head>\n<body><h1>";
  body += title;
  body += "</h1></body></html>\n";
  Head(c.out, status, reason)
      .field("Content-Type", "text/html; charset=utf-8")
      .field("Content-Length", body.size())
      .end();
  c.out += body;
  c.out_at = 0;
}

void reply_page(Server& s, Conn& c) {
  const std::string html = s.html_getter ? s.html_getter() : std::string{};
  Head(c.out, 200, "OK")
      .field("Content-Type", "text/html; charset=utf-8")
      .field("Content-Length", html.size())
      .field("Cache-Control", "no-store")
      .end();
  c.out += html;
  c.out_at = 0;
}

// The answer streams the file that was checked: its descriptor, and the size it has now.
std::uint64_t take_answer_file(Conn& c, const OpenedMedia& m) {
  c.file = m.fd;
  return static_cast<std::uint64_t>(m.st.st_size);
}

void reply_video(Conn& c, const OpenedMedia& m, const Request& req) {
  const std::uint64_t size = take_answer_file(c, m);
  std::optional<std::string_view> range;
  if (const auto it = req.find(http::field::range); it != req.end()) range = view_of(it->value());
  const ByteSpan span = resolve_range(range, size);
  Head h(c.out, span.partial ? 206 : 200, span.partial ? "Partial Content" : "OK");
  h.field("Content-Type", "video/mp4").field("Accept-Ranges", "bytes");
  if (span.partial) h.content_range(span.start, span.start + span.length - 1, size);
  h.field("Content-Length", span.length).end();
  c.out_at = 0;
  c.off = static_cast<off_t>(span.start);
  c.left = span.length;
}

// Images are streamed like videos: the route serves any file of the output folder,
// and a large one must not be read into memory whole. The type goes by the requested
// name's last component, which the served file bears in either route.
void reply_image(Conn& c, const OpenedMedia& m, std::string_view name) {
  const std::uint64_t size = take_answer_file(c, m);
  Head(c.out, 200, "OK")
      .field("Content-Type", image_content_type(name))
      .field("Content-Length", size)
      .field("Cache-Control", "public, max-age=86400")
      .end();
  c.out_at = 0;
  c.off = 0;
  c.left = size;
}

// Prepares the answer; false when the request ends with none (a servable file that
// cannot be opened).
bool answer(Server& s, Conn& c, const Request& req) {
  // The web view is the only client; a request addressed to any other host name comes
  // through a rebound name from some web site and must not reach the user's files.
  if (req[http::field::host] != s.own_host) return reply_error(c, 404, "Not Found"), true;
  if (req.method() != http::verb::get) return reply_error(c, 501, "Not Implemented"), true;

  const std::string_view target = view_of(req.target());
  const std::string path = target_path(target);
  if (path == "/" || path == "/index.html") return reply_page(s, c), true;

  const std::string out_dir = s.dir_getter ? s.dir_getter() : _default_video_dir();
  const bool video = path == "/video";
  if (!video && path != "/image") return reply_error(c, 404, "Not Found"), true;

  const std::string file_text = query_value(target_query(target), "file").value_or("");
  const OpenedMedia m = open_media_file(file_text, out_dir, video, s.history_names);
  if (m.outcome == OpenedMedia::NotFound) return reply_error(c, 404, "File not found"), true;
  if (m.outcome != OpenedMedia::Opened) return false;
  if (video) {
    reply_video(c, m, req);
  } else {
    reply_image(c, m, std::string_view(file_text).substr(file_text.rfind('/') + 1));
  }
  return true;
}

enum class Step { Done, Blocked, Closed };

// Feeds what has arrived to the parser. Done when the request is complete or cannot be
// (`ec` then says why), Blocked when more must come, Closed when the client left or
// sent nothing before closing: such a client gets no answer.
Step read_request(Conn& c, boost::system::error_code& ec) {
  Parser& parser = *c.parser;
  for (;;) {
    char buf[kReadSize];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Blocked;
      return Step::Closed;
    }
    if (n == 0) {
      if (!parser.got_some() && c.in.empty()) return Step::Closed;
      parser.put_eof(ec);
      if (!ec) ec = http::error::partial_message;
      return Step::Done;
    }
    // Parsed where it landed; only what the parser leaves waits in `in`.
    std::string_view data(buf, static_cast<std::size_t>(n));
    if (!c.in.empty()) {
      c.in.append(data);
      data = c.in;
    }
    while (!data.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(asio::buffer(data.data(), data.size()), ec);
      data.remove_prefix(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return Step::Done;
      if (used == 0) break;
    }
    if (c.in.empty())
      c.in.assign(data);
    else
      c.in.erase(0, c.in.size() - data.size());
    if (parser.is_done()) return Step::Done;
  }
}

void note_progress(Conn& c, Millis limit) {
  c.last_progress = Clock::now();
  c.deadline = c.last_progress + limit;
}

// Sends what the socket takes now. Done when the whole answer is out or the file ended
// early (it shrank), Blocked when the client must take more first, Closed on a failure.
// Sends buf from `at` on; Done when all of it is out. `more`: the file follows, so the
// kernel holds a short head back to go out with it instead of in a segment of its own.
Step send_buffer(Conn& c, const std::string& buf, std::size_t& at, Millis send_timeout,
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

Step write_answer(Conn& c, Millis send_timeout) {
  if (Step s = send_buffer(c, c.out, c.out_at, send_timeout, c.left > 0); s != Step::Done) return s;
  if (!c.out.empty()) std::string().swap(c.out);  // a page may be large; it is sent
  c.out_at = 0;
  while (c.left > 0 && !c.plain_reads) {
    // The kernel copies from the page cache to the socket.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c.left, kSendPiece));
    const ssize_t n = ::sendfile(c.fd, c.file, &c.off, want);
    if (n > 0) {
      c.left -= static_cast<std::uint64_t>(n);
      note_progress(c, send_timeout);
      // Less than asked means the socket is full (or the file ended): asking again now
      // would only read a piece of the file to be told to wait.
      if (static_cast<std::size_t>(n) < want && c.left > 0) return Step::Blocked;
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
  while (c.piece_at < c.piece.size() || c.left > 0) {
    if (c.piece_at == c.piece.size()) {
      c.piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(c.left, kPiece)));
      const ssize_t n = ::pread(c.file, c.piece.data(), c.piece.size(), c.off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Step::Closed;
      if (n == 0) return Step::Done;
      c.piece.resize(static_cast<std::size_t>(n));
      c.piece_at = 0;
      c.off += n;
      c.left -= static_cast<std::uint64_t>(n);
    }
    if (Step s = send_buffer(c, c.piece, c.piece_at, send_timeout); s != Step::Done) return s;
  }
  return Step::Done;
}

// Hands the connection to the table until its socket is ready; epoll is told under the
// table's lock, so nobody can close the socket in between.
void park(Server& s, ConnPtr c, std::uint32_t events) {
  Conn& conn = *c;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = conn.id;
  std::lock_guard<std::mutex> g(s.lock);
  const bool added = conn.registered;
  conn.registered = true;
  s.parked.emplace(conn.id, std::move(c));
  s.parked_count.store(static_cast<int>(s.parked.size()));
  if (::epoll_ctl(s.epoll, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.fd, &ev) != 0) {
    s.parked.erase(conn.id);  // closes it: no event would ever come for it
    s.parked_count.store(static_cast<int>(s.parked.size()));
  }
}

// Takes a parked connection back for the worker whose event named it; null when the
// sweep or an eviction closed it in the meantime.
ConnPtr unpark(Server& s, std::uint64_t id) {
  std::lock_guard<std::mutex> g(s.lock);
  const auto it = s.parked.find(id);
  if (it == s.parked.end()) return nullptr;
  ConnPtr c = std::move(it->second);
  s.parked.erase(it);
  s.parked_count.store(static_cast<int>(s.parked.size()));
  return c;
}

// True when the socket has something to read within `wait` (or has failed).
bool readable_soon(int fd, std::chrono::microseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const timespec t{0, static_cast<long>(wait.count()) * 1000};
  return ::ppoll(&p, 1, &t, nullptr) > 0;
}

// True when the socket takes more within `wait` (or has failed, which the next send
// finds out).
bool writable_soon(int fd, Millis wait) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// Reads and drops what a lingering connection's client sends; closes it when the client
// closes or its time is up, else parks it until more comes.
void drain_lingering(Server& s, ConnPtr c) {
  char buf[kReadSize];
  std::size_t taken = 0;
  while (taken < kLingerReadLimit) {
    const ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return;  // the client closed, or the connection failed
    }
  }
  if (Clock::now() < c->deadline) park(s, std::move(c), EPOLLIN);
}

// Closing a socket with unread input makes the kernel reset the connection and drop the
// part of the answer it still holds: a client that sent more during the answer (a second
// request, a body) lost the answer's tail. The write side is shut instead, so the client
// sees the answer end, and the connection closes once the client does, or after a while.
void linger(Server& s, ConnPtr c) {
  if (::shutdown(c->fd, SHUT_WR) != 0) return;
  if (c->file >= 0) {
    ::close(c->file);
    c->file = -1;
  }
  c->lingering = true;
  c->deadline = Clock::now() + s.close_linger;
  // Its answer is whole: the first to make room when the table is full.
  c->last_progress = Clock::time_point::min();
  drain_lingering(s, std::move(c));
}

// Runs one connection as far as its socket allows now; every failure (a client gone, a
// file vanished, a bad request) only ends this connection.
void drive(Server& s, ConnPtr c) {
  try {
    if (c->lingering) return drain_lingering(s, std::move(c));
    if (!c->answering) {
      boost::system::error_code ec;
      Step step = read_request(*c, ec);
      // A client's request follows its connect at once, and is often still on its way
      // when the connection is taken: a moment's wait spares parking it and waking a
      // worker again. Only once, before any byte: a client that stalls is parked.
      if (step == Step::Blocked && !c->head_waited && c->in.empty() && !c->parser->got_some()) {
        c->head_waited = true;
        if (readable_soon(c->fd, s.head_first_wait)) step = read_request(*c, ec);
      }
      if (step == Step::Closed) return;
      if (step == Step::Blocked) return park(s, std::move(c), EPOLLIN);
      c->answering = true;
      std::string().swap(c->in);
      note_progress(*c, s.send_timeout);
      if (ec && !c->parser->is_header_done()) {
        if (ec == asio::error::connection_reset) return;
        reply_error(*c, 400, "Bad Request");
      } else {
        if (!answer(s, *c, c->parser->get())) return;
      }
      c->parser.reset();
    }
    // A reader taking the answer as fast as it comes keeps its worker: handed back and
    // forth through the shared epoll set, a stream hopped between threads and CPUs at
    // every full socket. One that has not taken what it was sent for a moment, or has
    // held the worker a while, waits parked and holds no worker.
    // A client that never reads costs no wait: the first full socket always parks.
    const auto held_until = Clock::now() + kHoldLimit;
    Step step;
    while ((step = write_answer(*c, s.send_timeout)) == Step::Blocked)
      if (!c->reader_came_back || !writable_soon(c->fd, s.fast_reader_wait) ||
          Clock::now() >= held_until) {
        c->reader_came_back = true;  // when it is woken next, the client took some
        return park(s, std::move(c), EPOLLOUT);
      }
    if (step == Step::Done) linger(s, std::move(c));
  } catch (const std::exception& e) {
    // Only this connection ends, but a fault of ours must not pass unseen.
    std::fprintf(stderr, "vemto-studio: media request failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vemto-studio: media request failed\n");
  }
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Closes the parked connections whose time is up: heads that did not arrive whole in
// time, readers that took nothing for the whole send time-out, lingering connections
// after their while. One worker at a time.
void sweep(Server& s) {
  std::int64_t due = s.next_sweep.load();
  const std::int64_t now = now_ns();
  if (now < due || !s.next_sweep.compare_exchange_strong(due, now + kSweepMs * 1000000ll)) return;
  std::vector<ConnPtr> expired;
  {
    std::lock_guard<std::mutex> g(s.lock);
    const auto t = Clock::now();
    for (auto it = s.parked.begin(); it != s.parked.end();) {
      if (it->second->deadline <= t) {
        expired.push_back(std::move(it->second));
        it = s.parked.erase(it);
      } else {
        ++it;
      }
    }
    s.parked_count.store(static_cast<int>(s.parked.size()));
  }
  // Closed outside the lock.
}

// At the bound, the parked connection that has gone longest without progress makes room
// for a new one: idle and stalled sockets cannot keep the web view out. False when every
// held connection is being served.
bool evict_oldest(Server& s) {
  ConnPtr victim;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto oldest = s.parked.end();
    for (auto it = s.parked.begin(); it != s.parked.end(); ++it)
      if (oldest == s.parked.end() || it->second->last_progress < oldest->second->last_progress)
        oldest = it;
    if (oldest == s.parked.end()) return false;
    victim = std::move(oldest->second);
    s.parked.erase(oldest);
    s.parked_count.store(static_cast<int>(s.parked.size()));
  }
  return true;
}

// The listener wakes one worker at a time: it is armed for one event, and the worker
// that takes it arms it again once it has accepted. Armed for every waiting worker, a
// new connection woke them all, and each one woken started another thread.
void arm_listener(Server& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerId;
  ::epoll_ctl(s.epoll, EPOLL_CTL_MOD, s.listener, &ev);
}

// Takes one connection from the listen queue and serves it as far as it can go now.
void accept_one(Server& s) {
  if (s.held.load() >= s.max_connections && !evict_oldest(s)) {
    std::this_thread::sleep_for(s.accept_retry);  // all held ones are busy: they end soon
    return arm_listener(s);
  }
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  const int fd = ::accept4(s.listener, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    // Out of descriptors or memory: let running requests finish before trying again.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      std::this_thread::sleep_for(s.accept_retry);
    return arm_listener(s);
  }
  arm_listener(s);  // the next connection goes to another worker while this one is served
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit, sizeof kUnsentLimit);
  s.held.fetch_add(1);
  std::uint64_t id;
  {
    std::lock_guard<std::mutex> g(s.lock);
    id = s.next_id++;
  }
  ConnPtr c;
  try {
    c = std::make_unique<Conn>(id, fd, &s.held);
  } catch (...) {
    ::close(fd);
    s.held.fetch_sub(1);
    return;
  }
  // Any local user can reach the port: only this user's own processes are served, and
  // nothing of another's request is read.
  if (peer_len != sizeof peer || loopback_peer_uid(peer, s.own_end) != s.own_uid) return;
  try {
    c->parser = std::make_unique<Parser>();
    c->parser->header_limit(kHeaderLimit);
    c->parser->body_limit(kBodyLimit);
  } catch (...) {
    return;
  }
  c->last_progress = Clock::now();
  // A total for the whole head: a client sending a byte now and then gets no more time
  // than one sending nothing.
  c->deadline = c->last_progress + s.head_timeout;
  drive(s, std::move(c));
}

void spawn_worker(Server* s);

// Workers wait in epoll_wait on the listening socket and on every parked connection;
// an event wakes one of them, which accepts or drives that connection until it would
// have to wait for its client again. A worker that takes the last waiting place starts
// a replacement first, so the next event never waits behind this one's work.
void worker(Server* s) {
  for (;;) {
    s->idle.fetch_add(1);
    epoll_event ev{};
    const int n = ::epoll_wait(s->epoll, &ev, 1, s->parked_count.load() > 0 ? kSweepMs : 1000);
    const int waiting = s->idle.fetch_sub(1) - 1;
    sweep(*s);
    if (n == 1) {
      if (waiting == 0) spawn_worker(s);  // somebody must take the next event now
      if (ev.data.u64 == kListenerId) {
        accept_one(*s);
      } else if (ConnPtr c = unpark(*s, ev.data.u64)) {
        drive(*s, std::move(c));
      }
    }
    const int now_waiting = s->idle.load();
    if (now_waiting >= kMaxWaiting) break;  // enough others wait: this one ends
    if (now_waiting + 1 < kMinWaiting) spawn_worker(s);
  }
  s->threads.fetch_sub(1);
}

// Takes a thread place under the bound; false when every place is taken.
bool take_thread_place(Server* s) {
  int n = s->threads.load();
  while (n < s->max_threads)
    if (s->threads.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

void spawn_worker(Server* s) {
  if (!take_thread_place(s)) return;
  try {
    std::thread(worker, s).detach();
  } catch (...) {
    // No thread to be had now: the running ones go back to waiting when done.
    s->threads.fetch_sub(1);
  }
}

}  // namespace

int start_media_server(MediaDirGetter dir_getter, MediaHtmlGetter html_getter,
                       MediaHistoryTest history_names) {
  // Lives as long as the process: its threads are never stopped.
  auto* s = new Server;
  s->dir_getter = std::move(dir_getter);
  s->html_getter = std::move(html_getter);
  s->history_names = std::move(history_names);
  s->max_connections = connection_bound();
  s->max_threads = std::min(kMaxThreads, s->max_connections);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s->acceptor.open(ep.protocol());
  s->acceptor.bind(ep);
  s->acceptor.listen(asio::socket_base::max_listen_connections);
  s->listener = s->acceptor.native_handle();
  s->acceptor.non_blocking(true);
  const int port = s->acceptor.local_endpoint().port();
  s->own_host = "127.0.0.1:" + std::to_string(port);
  s->epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (s->epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  prepare_peer_lookups();
  socklen_t own_len = sizeof s->own_end;
  if (::getsockname(s->listener, reinterpret_cast<sockaddr*>(&s->own_end), &own_len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = kListenerId;
  if (::epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->listener, &ev) != 0)
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  // A client that leaves while a file is being sent must not raise SIGPIPE for the
  // whole process. The mask is set only around the creation of the first worker, which
  // passes it on to every later one.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  try {
    for (int i = 0; i < kMinWaiting; ++i) {
      s->threads.fetch_add(1);
      try {
        std::thread(worker, s).detach();
      } catch (...) {
        s->threads.fetch_sub(1);
        throw;
      }
    }
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return port;
}

}  // namespace vemto

// The only source that includes Beast and Asio: they compile slowly.
#include "shell/media_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/folders.h"
#include "core/timing.h"
#include "shell/media_files.h"
#include "shell/media_request.h"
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

constexpr std::size_t kPiece = 65536;  // video pieces: read one, send it, read the next
constexpr std::size_t kHeaderLimit = 65536;
constexpr std::uint64_t kBodyLimit = 1 << 20;  // bodies are read only to be dropped
constexpr std::size_t kReadSize = 16384;
constexpr int kMinWaiting = 2;  // workers kept waiting for the next connection
constexpr int kMaxWaiting = 8;  // more than this many waiting, a finished worker ends
// Connections held at once, whatever the descriptor limit: with one thread each, a few
// hundred is far more than the web view ever opens.
constexpr int kMaxConnections = 256;
constexpr int kMinConnections = 4;
constexpr const char* kServerName = "VemtoStudioMedia/1.0";

using Clock = std::chrono::steady_clock;

struct Server {
  MediaDirGetter dir_getter;
  MediaHtmlGetter html_getter;
  MediaHistoryTest history_names;
  std::string own_host;  // "127.0.0.1:" + port: the only Host we answer
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  // The time-outs in force when the server started.
  Millis head_timeout = durations().media_request_head_timeout;
  Millis send_timeout = durations().media_send_timeout;
  Millis accept_retry = durations().media_accept_retry;
  int max_threads = kMaxConnections;  // each thread holds at most one connection
  std::atomic<int> threads{0};        // workers alive
  std::atomic<int> idle{0};           // workers waiting in accept()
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

// One accepted connection, non-blocking underneath: every wait is a poll() with its own
// time limit, so no client can hold a thread for good.
class Connection {
 public:
  Connection(int fd, Millis send_timeout) : fd_(fd), send_timeout_(send_timeout) {}
  ~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  // False when the time ran out (or the socket failed, which the next call reports).
  bool wait(short events, Clock::time_point deadline) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      const auto left = std::chrono::ceil<Millis>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  // Waits for the client to take more of the answer; throws when it stopped reading
  // for the whole send time-out.
  void wait_writable() const {
    if (!wait(POLLOUT, Clock::now() + send_timeout_))
      throw std::system_error(ETIMEDOUT, std::generic_category(), "send");
  }

  void send_all(const char* data, std::size_t size) const {
    while (size > 0) {
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_writable();
      } else {
        throw std::system_error(errno, std::generic_category(), "send");
      }
    }
  }

 private:
  int fd_;
  Millis send_timeout_;
};

using Parser = http::request_parser<http::string_body>;

// Reads the request head, and a body if any (to drop it), until the deadline; the
// deadline is for the whole read, so a client sending a byte now and then gets no more
// time than one sending nothing. Returns the parser's error, timed_out or
// end_of_stream (closed before sending anything).
boost::system::error_code read_request(const Connection& c, Parser& parser,
                                       Clock::time_point deadline) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  while (!parser.is_done()) {
    if (!c.wait(POLLIN, deadline)) return asio::error::timed_out;
    const auto space = buffer.prepare(kReadSize);
    const ssize_t n = ::recv(c.fd(), space.data(), space.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {errno, boost::system::system_category()};
    }
    if (n == 0) {
      if (!parser.got_some()) return http::error::end_of_stream;
      parser.put_eof(ec);
      return ec ? ec : http::error::partial_message;
    }
    buffer.commit(static_cast<std::size_t>(n));
    while (buffer.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return ec;
      if (used == 0) break;
    }
  }
  return {};
}

// The date header in the fixed English form, whatever locale the window set.
std::string http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

using HeaderList = std::vector<std::pair<std::string_view, std::string>>;

// Status line, the server's own two headers, then the answer's headers in the order given.
std::string response_head(int status, std::string_view reason, const HeaderList& headers) {
  std::string h = "HTTP/1.0 " + std::to_string(status) + " ";
  h.append(reason);
  h += "\r\nServer: ";
  h += kServerName;
  h += "\r\nDate: " + http_date() + "\r\n";
  for (const auto& [name, value] : headers) {
    h.append(name);
    h += ": " + value + "\r\n";
  }
  h += "\r\n";
  return h;
}

void send_text(const Connection& c, const std::string& data) {
  c.send_all(data.data(), data.size());
}

void send_error(const Connection& c, int status, std::string_view reason) {
  const std::string title = std::to_string(status) + " " + std::string(reason);
  const std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + title + "</h1></body></html>\n";
  send_text(c, response_head(status, reason,
                             {{"Content-Type", "text/html; charset=utf-8"},
                              {"Content-Length", std::to_string(body.size())}}) +
                   body);
}

// Sends `length` bytes of the file from `start`, one piece of at most kPiece bytes at a
// time, so a long video is never in memory. Stops early when the file has shrunk.
// Throws when the client has gone or stopped reading.
void stream_file(const Connection& c, int fd, std::uint64_t start, std::uint64_t length) {
  off_t off = static_cast<off_t>(start);
  std::uint64_t left = length;
  // The kernel copies each piece from the page cache to the socket.
  while (left > 0) {
    const ssize_t n = ::sendfile(c.fd(), fd, &off,
                                 static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      c.wait_writable();
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) break;  // read and write instead
    throw std::system_error(errno, std::generic_category(), "sendfile");
  }
  std::vector<char> piece(kPiece);
  while (left > 0) {
    const ssize_t n = ::pread(fd, piece.data(),
                              static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "pread");
    if (n == 0) return;
    c.send_all(piece.data(), static_cast<std::size_t>(n));
    off += n;
    left -= static_cast<std::uint64_t>(n);
  }
}

struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
  explicit OpenFile(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "fstat");
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

void send_page(Server& s, const Connection& c) {
  const std::string html = s.html_getter ? s.html_getter() : std::string{};
  send_text(c, response_head(200, "OK",
                             {{"Content-Type", "text/html; charset=utf-8"},
                              {"Content-Length", std::to_string(html.size())},
                              {"Cache-Control", "no-store"}}) +
                   html);
}

void send_video(const Connection& c, const std::string& path,
                const http::request<http::string_body>& req) {
  OpenFile file(path);
  std::optional<std::string_view> range;
  if (const auto it = req.find(http::field::range); it != req.end()) range = view_of(it->value());
  const ByteSpan span = resolve_range(range, file.size);
  HeaderList headers{{"Content-Type", "video/mp4"}, {"Accept-Ranges", "bytes"}};
  if (span.partial)
    headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                              std::to_string(span.start + span.length - 1) + "/" +
                                              std::to_string(file.size));
  headers.emplace_back("Content-Length", std::to_string(span.length));
  send_text(
      c, response_head(span.partial ? 206 : 200, span.partial ? "Partial Content" : "OK", headers));
  stream_file(c, file.fd, span.start, span.length);
}

// Images are streamed like videos: the route serves any file of the output folder,
// and a large one must not be read into memory whole.
void send_image(const Connection& c, const std::string& path) {
  OpenFile file(path);
  send_text(c, response_head(200, "OK",
                             {{"Content-Type", image_content_type(path)},
                              {"Content-Length", std::to_string(file.size)},
                              {"Cache-Control", "public, max-age=86400"}}));
  stream_file(c, file.fd, 0, file.size);
}

void answer(Server& s, const Connection& c, const http::request<http::string_body>& req) {
  // The web view is the only client; a request addressed to any other host name comes
  // through a rebound name from some web site and must not reach the user's files.
  if (req[http::field::host] != s.own_host) return send_error(c, 404, "Not Found");
  if (req.method() != http::verb::get) return send_error(c, 501, "Not Implemented");

  const std::string_view target = view_of(req.target());
  const std::string path = target_path(target);
  if (path == "/" || path == "/index.html") return send_page(s, c);

  const std::string out_dir = s.dir_getter ? s.dir_getter() : _default_video_dir();
  const bool video = path == "/video";
  if (!video && path != "/image") return send_error(c, 404, "Not Found");

  const std::string file_text = query_value(target_query(target), "file").value_or("");
  const std::string candidate = media_candidate(file_text, out_dir, video, s.history_names);
  if (!is_existing_file(candidate)) return send_error(c, 404, "File not found");
  if (video) return send_video(c, candidate, req);
  send_image(c, candidate);
}

// One connection, one answer; every failure (a client gone, a file vanished, a client
// too slow) only ends this request.
void serve_connection(Server* s, int fd) {
  const Connection c(fd, s->send_timeout);
  // Any local user can reach the port: only this user's own processes are served, and
  // nothing of another's request is read.
  if (loopback_peer_uid(fd) != ::getuid()) return;
  try {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    const auto deadline = Clock::now() + s->head_timeout;
    const boost::system::error_code ec = read_request(c, parser, deadline);
    if (ec && !parser.is_header_done()) {
      // A client that sent nothing, left, or ran out of time gets no answer.
      if (ec != http::error::end_of_stream && ec != asio::error::timed_out &&
          ec != asio::error::connection_reset)
        send_error(c, 400, "Bad Request");
    } else {
      answer(*s, c, parser.get());
    }
  } catch (...) {
  }
}

void spawn_worker(Server* s);

// Each request is answered on a thread of its own. Idle threads wait in accept()
// themselves, so a request wakes one thread only (creating or waking a second one per
// request costs milliseconds on a busy machine); a thread that takes the last waiting
// place starts a replacement, so requests run at once up to the bound, and replacements
// for a spare waiter are started after an answer, off the request's path. At the bound
// further connections wait in the listen queue, holding no descriptor of ours, until a
// thread is free: the request-head time-out frees threads that idle clients hold.
void worker(Server* s) {
  for (;;) {
    s->idle.fetch_add(1);
    const int fd =
        ::accept4(s->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int waiting = s->idle.fetch_sub(1) - 1;
    if (fd < 0) {
      // Out of descriptors or memory: let running requests finish before trying again.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(s->accept_retry);
      continue;
    }
    if (waiting == 0) spawn_worker(s);  // somebody must take the next connection now
    serve_connection(s, fd);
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
    // No thread to be had now: the running ones go back to accepting when done.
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
  s->max_threads = connection_bound();
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  s->acceptor.open(ep.protocol());
  s->acceptor.bind(ep);
  s->acceptor.listen(asio::socket_base::max_listen_connections);
  const int port = s->acceptor.local_endpoint().port();
  s->own_host = "127.0.0.1:" + std::to_string(port);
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

// The only source that includes Beast and Asio: they compile slowly.
#include "shell/media_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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
constexpr int kMinWaiting = 2;                 // workers kept waiting for the next connection
constexpr int kMaxWaiting = 8;  // more than this many waiting, a finished worker ends
constexpr const char* kServerName = "VemtoStudioMedia/1.0";

struct Server {
  MediaDirGetter dir_getter;
  MediaHtmlGetter html_getter;
  MediaHistoryTest history_names;
  std::string own_host;  // "127.0.0.1:" + port: the only Host we answer
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::atomic<int> idle{0};  // workers waiting in accept()
};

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

void send_text(tcp::socket& sock, const std::string& data) {
  asio::write(sock, asio::buffer(data));
}

void send_error(tcp::socket& sock, int status, std::string_view reason) {
  const std::string title = std::to_string(status) + " " + std::string(reason);
  const std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                           "</title></head>\n<body><h1>" + title + "</h1></body></html>\n";
  send_text(sock, response_head(status, reason,
                                {{"Content-Type", "text/html; charset=utf-8"},
                                 {"Content-Length", std::to_string(body.size())}}) +
                      body);
}

bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, -1) > 0;
}

// Sends `length` bytes of the file from `start`, one piece of at most kPiece bytes at a
// time, so a long video is never in memory. Stops early when the file has shrunk.
// Throws when the client has gone.
void stream_file(tcp::socket& sock, int fd, std::uint64_t start, std::uint64_t length) {
  const int out = sock.native_handle();
  off_t off = static_cast<off_t>(start);
  std::uint64_t left = length;
  // The kernel copies each piece from the page cache to the socket.
  while (left > 0) {
    const ssize_t n =
        ::sendfile(out, fd, &off, static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece)));
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && wait_writable(out)) continue;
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
    asio::write(sock, asio::buffer(piece.data(), static_cast<std::size_t>(n)));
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

void send_page(Server& s, tcp::socket& sock) {
  const std::string html = s.html_getter ? s.html_getter() : std::string{};
  send_text(sock, response_head(200, "OK",
                                {{"Content-Type", "text/html; charset=utf-8"},
                                 {"Content-Length", std::to_string(html.size())},
                                 {"Cache-Control", "no-store"}}) +
                      html);
}

void send_video(tcp::socket& sock, const std::string& path,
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
  send_text(sock, response_head(span.partial ? 206 : 200, span.partial ? "Partial Content" : "OK",
                                headers));
  stream_file(sock, file.fd, span.start, span.length);
}

// Images are streamed like videos: the route serves any file of the output folder,
// and a large one must not be read into memory whole.
void send_image(tcp::socket& sock, const std::string& path) {
  OpenFile file(path);
  send_text(sock, response_head(200, "OK",
                                {{"Content-Type", image_content_type(path)},
                                 {"Content-Length", std::to_string(file.size)},
                                 {"Cache-Control", "public, max-age=86400"}}));
  stream_file(sock, file.fd, 0, file.size);
}

void answer(Server& s, tcp::socket& sock, const http::request<http::string_body>& req) {
  // The web view is the only client; a request addressed to any other host name comes
  // through a rebound name from some web site and must not reach the user's files.
  if (req[http::field::host] != s.own_host) return send_error(sock, 404, "Not Found");
  if (req.method() != http::verb::get) return send_error(sock, 501, "Not Implemented");

  const std::string_view target = view_of(req.target());
  const std::string path = target_path(target);
  if (path == "/" || path == "/index.html") return send_page(s, sock);

  const std::string out_dir = s.dir_getter ? s.dir_getter() : _default_video_dir();
  const bool video = path == "/video";
  if (!video && path != "/image") return send_error(sock, 404, "Not Found");

  const std::string file_text = query_value(target_query(target), "file").value_or("");
  const std::string candidate = media_candidate(file_text, out_dir, video, s.history_names);
  if (!is_existing_file(candidate)) return send_error(sock, 404, "File not found");
  if (video) return send_video(sock, candidate, req);
  send_image(sock, candidate);
}

// One connection, one answer; every failure (a client gone, a file vanished) only ends
// this request.
void serve_connection(Server* s, tcp::socket sock) {
  boost::system::error_code ec;
  try {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    http::read(sock, buffer, parser, ec);
    if (ec && !parser.is_header_done()) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset)
        send_error(sock, 400, "Bad Request");
    } else {
      answer(*s, sock, parser.get());
    }
  } catch (...) {
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

void spawn_worker(Server* s);

// Each request is answered on a thread of its own. Idle threads wait in accept()
// themselves, so a request wakes one thread only (creating or waking a second one per
// request costs milliseconds on a busy machine); a thread that takes the last waiting
// place starts a replacement, so any number of requests run at once, and replacements
// for a spare waiter are started after an answer, off the request's path.
void worker(Server* s) {
  for (;;) {
    s->idle.fetch_add(1);
    const int fd = ::accept4(s->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    const int waiting = s->idle.fetch_sub(1) - 1;
    if (fd < 0) {
      // Out of descriptors or memory: let running requests finish before trying again.
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(durations().media_accept_retry);
      continue;
    }
    if (waiting == 0) spawn_worker(s);  // somebody must take the next connection now
    tcp::socket sock(s->ioc);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
    } else {
      serve_connection(s, std::move(sock));
    }
    const int now_waiting = s->idle.load();
    if (now_waiting >= kMaxWaiting) return;  // enough others wait: this one ends
    if (now_waiting + 1 < kMinWaiting) spawn_worker(s);
  }
}

void spawn_worker(Server* s) {
  try {
    std::thread(worker, s).detach();
  } catch (...) {
    // No thread to be had now: the running ones go back to accepting when done.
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
    for (int i = 0; i < kMinWaiting; ++i) std::thread(worker, s).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return port;
}

}  // namespace vemto

// Plain sockets rather than an HTTP library: the service must be able to misbehave
// at the byte level (cut bodies, silences, slow pieces), which a library hides.
#include "tests/fake_service/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>

#include "core/url.h"
#include "tests/fake_service/fake_routes.h"

namespace vemto::fake {

namespace {

// The sizes are compared first, since std::equal would otherwise read past a shorter b. The casts
// are needed because tolower is undefined for negative values.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Text of blanks alone returns early, as substr from npos would throw. For " ab " b is 1 and e is
// 2, giving two characters.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The first field of that name wins; later duplicates are not looked at.
std::optional<std::string> field(const Fields& fields, const std::string& name) {
  for (const auto& [k, v] : fields)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // An unlisted status still gets a word, so a test may answer with any number and the status
    // line stays well formed.
    default:
      return "Status";
  }
}

// Keeps the order and the duplicates. A part without '=' becomes a name with an empty value.
Fields parse_query(const std::string& query) {
  Fields out;
  if (query.empty()) return out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    const std::string part = query.substr(start, amp - start);
    if (!part.empty()) {
      const auto eq = part.find('=');
      std::string k = part.substr(0, eq);
      std::string v = eq == std::string::npos ? std::string() : part.substr(eq + 1);
      // '+' becomes a space before the percent decoding, so an encoded plus survives: "1%2B2+3"
      // gives "1+2 3".
      std::replace(k.begin(), k.end(), '+', ' ');
      std::replace(v.begin(), v.end(), '+', ' ');
      out.emplace_back(percent_decode(k), percent_decode(v));
    }
    start = amp + 1;
  }
  return out;
}

// Only the first '=' splits a pair, so a value may contain more of them. A part without one is
// dropped, and a repeated name keeps its last value.
void parse_cookies(const std::string& header, std::map<std::string, std::string>& out) {
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t semi = header.find(';', start);
    if (semi == std::string::npos) semi = header.size();
    const std::string part = trim(header.substr(start, semi - start));
    const auto eq = part.find('=');
    if (eq != std::string::npos) out[trim(part.substr(0, eq))] = trim(part.substr(eq + 1));
    start = semi + 1;
  }
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return, where SIGPIPE would end the test program.
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  return field(headers, name);
}

// Case matters here, unlike in header().
std::optional<std::string> FakeRequest::param(const std::string& name) const {
  for (const auto& [k, v] : query_params)
    if (k == name) return v;
  return std::nullopt;
}

// Text that is not JSON gives a discarded value instead of an exception, and callers test for it
// with is_discarded() or is_object().
json FakeRequest::json_body() const {
  return vemto::json::parse(body, nullptr, false);
}

FakeReply FakeReply::json(int status, const vemto::json& body) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  // Bytes that are not valid UTF-8 are replaced, where the default handling would throw.
  r.body = body.dump(-1, ' ', false, vemto::json::error_handler_t::replace);
  return r;
}

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::error(int status, const std::string& message, const std::string& code) {
  vemto::json err = {{"message", message}};
  if (!code.empty()) err["code"] = code;
  return json(status, {{"error", err}});
}

FakeReply FakeReply::redirect(int status, const std::string& location) {
  FakeReply r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

FakeReply FakeReply::trickled(FakeReply r) {
  r.chunk_size = 1;
  r.chunk_delay = Millis(150);
  return r;
}

// ---------------------------------------------------------------------------

struct FakeService::Impl {
  struct Route {
    Handler handler;
    bool prefix = false;
  };
  // A thread cannot join itself, so serve marks its entry done through finish_conn and the accept
  // loop joins it later in reap.
  struct Conn {
    int fd = -1;
    std::thread thread;
    bool done = false;
  };
  using Key = std::pair<std::string, std::string>;  // method, path

  FakeService& owner;
  int listen_fd = -1;
  // A pipe that stop() writes to, so that the accept loop leaves its poll at once.
  int wake[2] = {-1, -1};
  std::thread acceptor;

  std::atomic<bool> stopping{false};
  mutable std::mutex stop_mu;
  mutable std::condition_variable stop_cv;

  std::mutex conn_mu;
  std::map<std::uint64_t, Conn> conns;
  std::uint64_t next_conn = 0;

  // Guards both the routes and the scripts.
  mutable std::mutex routes_mu;
  std::map<Key, Route> routes;
  std::map<Key, std::deque<FakeReply>> scripts;

  mutable std::mutex log_mu;
  mutable std::condition_variable log_cv;
  std::vector<FakeRequest> log;
  std::uint64_t next_seq = 0;

  std::mutex state_mu;
  vemto::json state = vemto::json::object();

  explicit Impl(FakeService& o) : owner(o) {}

  // True when the whole time went by, false when the service is stopping, so callers give up on
  // false. A zero or negative time does not wait at all.
  bool pause(Millis d) const {
    if (d.count() <= 0) return !stopping;
    std::unique_lock<std::mutex> g(stop_mu);
    return !stop_cv.wait_for(g, d, [&] { return stopping.load(); });
  }

  void start() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) throw std::runtime_error("fake service: socket failed");
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one, so several services can run side by side.
    // getsockname then tells which it was.
    addr.sin_port = 0;
    if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd, 128) != 0)
      throw std::runtime_error("fake service: cannot listen on 127.0.0.1");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    owner.port_ = ntohs(addr.sin_port);
    // The pipe has to exist before the thread starts, since the accept loop polls it from the
    // first pass.
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("fake service: pipe failed");
    acceptor = std::thread([this] { accept_loop(); });
  }

  void stop() {
    {
      // Set under the lock, so that a pause which has just checked the flag but is not yet asleep
      // cannot miss the notification.
      std::lock_guard<std::mutex> g(stop_mu);
      stopping = true;
    }
    stop_cv.notify_all();
    if (wake[1] >= 0) {
      const char c = 'x';
      [[maybe_unused]] auto w = ::write(wake[1], &c, 1);
    }
    // The acceptor goes first: once it has ended, no connection can be added behind the sweep
    // below.
    if (acceptor.joinable()) acceptor.join();
    std::map<std::uint64_t, Conn> left;
    {
      // Shutting the sockets down wakes threads blocked in recv or send. The entries are moved out
      // so the joins run without conn_mu, which those threads take in finish_conn; joining under
      // it would deadlock.
      std::lock_guard<std::mutex> g(conn_mu);
      for (auto& [id, c] : conns)
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      left.swap(conns);
    }
    for (auto& [id, c] : left)
      if (c.thread.joinable()) c.thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  void reap() {
    // The threads are collected under the lock and joined after it, so new and ending connections
    // are not held up meanwhile.
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> g(conn_mu);
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->second.done) {
          finished.push_back(std::move(it->second.thread));
          it = conns.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& t : finished) t.join();
  }

  void accept_loop() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The timeout gives a pass at least about every half second, so finished threads are reaped
      // even when nobody connects.
      if (::poll(fds, 2, 500) < 0) continue;
      if (stopping || (fds[1].revents & POLLIN)) break;
      reap();
      if (!(fds[0].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Small pieces must leave at once; otherwise the system could join the slow pieces of a
      // trickled reply together.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const unsigned short peer_port = ntohs(peer.sin_port);
      // Held until the thread is stored in its entry. A connection that ends at once waits for it
      // in finish_conn, so it cannot be marked done before its thread is there to join.
      std::lock_guard<std::mutex> g(conn_mu);
      const std::uint64_t id = ++next_conn;
      Conn& c = conns[id];
      c.fd = fd;
      c.thread = std::thread([this, id, fd, peer_port] { serve(id, fd, peer_port); });
    }
  }

  // The socket is closed and its number cleared under the lock, so stop() cannot shut down a
  // number that the system has already given to something else.
  void finish_conn(std::uint64_t id) {
    std::lock_guard<std::mutex> g(conn_mu);
    auto it = conns.find(id);
    if (it == conns.end()) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    it->second.fd = -1;
    it->second.done = true;
  }

  // Reads until `buf` holds at least `n` bytes; false on a closed connection.
  bool fill(int fd, std::string& buf, std::size_t n) {
    char tmp[65536];
    while (buf.size() < n) {
      const ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
      if (r <= 0) return false;
      // This may read more than was asked for. The surplus stays in buf for whatever is parsed
      // next.
      buf.append(tmp, static_cast<std::size_t>(r));
    }
    return true;
  }

  // Reads one request; false when the connection ended or sent nonsense.
  bool read_request(int fd, std::string& buf, FakeRequest& req) {
    std::size_t end;
    char tmp[65536];
    // buf may already hold the next request, read along with the last one, so it is searched
    // before anything is received.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // A head that has not ended within 1 MiB is refused, so buf cannot grow without limit.
      if (buf.size() > (1u << 20)) return false;
      const ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
      if (r <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(r));
    }
    const std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // The target lies between the first and the last space. "GET /a?b=1 HTTP/1.1" has them at 3
    // and 10, giving "/a?b=1", then the path "/a" and the query "b=1". A line with a single space
    // is refused.
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    // For handlers only: dispatch matches routes against the path as it was sent.
    req.decoded_path = percent_decode(req.path);
    req.query_params = parse_query(req.query);

    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      const std::string line = head.substr(pos, next - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos)
        req.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
      pos = next + 2;
    }
    for (const auto& [k, v] : req.headers)
      if (iequals(k, "Cookie")) parse_cookies(v, req.cookies);

    // Chunked encoding is looked at before Content-Length and wins when both are present. With
    // neither, the body stays empty.
    if (auto te = field(req.headers, "Transfer-Encoding"); te && iequals(trim(*te), "chunked")) {
      while (true) {
        std::size_t le;
        while ((le = buf.find("\r\n")) == std::string::npos)
          if (!fill(fd, buf, buf.size() + 1)) return false;
        // The size is hexadecimal, and strtoul stops at the first other character, so an extension
        // is ignored: "1a;x" is 26.
        const std::size_t size = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
        buf.erase(0, le + 2);
        // The two extra bytes are the line end after the data. For "5\r\nhello\r\n" five bytes go
        // to the body and seven leave buf. The last chunk, of size 0, has that line end too and is
        // consumed before the loop ends.
        if (!fill(fd, buf, size + 2)) return false;
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (auto cl = field(req.headers, "Content-Length")) {
      const std::size_t size = std::strtoull(cl->c_str(), nullptr, 10);
      if (!fill(fd, buf, size)) return false;
      req.body = buf.substr(0, size);
      buf.erase(0, size);
    }
    return true;
  }

  FakeReply dispatch(const FakeRequest& req) {
    // The handler is copied out and called after routes_mu is released. Handlers may themselves
    // call route, script or reset, as the control routes do, and those lock the same mutex.
    Handler handler;
    {
      std::lock_guard<std::mutex> g(routes_mu);
      // Scripted replies come before any route, each used once and in order. When the queue is
      // empty the route answers again.
      auto s = scripts.find({req.method, req.path});
      if (s != scripts.end() && !s->second.empty()) {
        FakeReply r = std::move(s->second.front());
        s->second.pop_front();
        return r;
      }
      // For an exact path, a route for the request's own method goes before one for "*".
      for (const std::string& method : {req.method, std::string("*")}) {
        if (auto it = routes.find({method, req.path}); it != routes.end()) {
          handler = it->second.handler;
          break;
        }
      }
      if (!handler) {
        // Among prefix routes the longest wins: "/v1/videos/" beats "/v1/". On a tie the first in
        // map order stays, and "*" sorts before the letters.
        std::size_t best = 0;
        for (const auto& [key, route] : routes) {
          if (!route.prefix || (key.first != req.method && key.first != "*")) continue;
          if (req.path.compare(0, key.second.size(), key.second) == 0 && key.second.size() > best) {
            best = key.second.size();
            handler = route.handler;
          }
        }
      }
    }
    if (!handler)
      return FakeReply::error(404, "No route for " + req.method + " " + req.path, "not_found");
    // An exception leaving the connection's thread would end the whole process, so it becomes a
    // 500 with its message.
    try {
      return handler(req);
    } catch (const std::exception& e) {
      return FakeReply::error(500, std::string("fake service handler failed: ") + e.what());
    }
  }

  // Sends one answer; false when the connection must end afterwards.
  bool write_reply(int fd, const FakeRequest& req, const FakeReply& reply) {
    // The delay passes before the first byte is sent. With hang_up the connection ends after it
    // without any answer.
    if (!pause(reply.delay) || reply.hang_up) return false;
    // A generated size takes the place of the body, whatever the body holds.
    const std::uint64_t total = reply.generated_size ? *reply.generated_size : reply.body.size();
    const bool client_close = [&] {
      auto c = field(req.headers, "Connection");
      return c && iequals(trim(*c), "close");
    }();
    // After a cut body, or one without a length, the client can learn where it ends only from the
    // connection closing.
    const bool close_after =
        reply.close || client_close || reply.cut_after.has_value() || reply.no_length;

    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    // The full length is announced even when the body will be cut: with 1000 bytes and a cut after
    // 400, the client is promised 1000 and gets 400. A length given in the reply's own headers is
    // left alone.
    if (!reply.no_length && !field(reply.headers, "Content-Length"))
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    if (!field(reply.headers, "Connection"))
      head += close_after ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    if (!send_all(fd, head.data(), head.size())) return false;

    // HEAD gets the headers of the full answer, length included, and no body.
    if (req.method != "HEAD") {
      const std::uint64_t limit = reply.cut_after ? std::min(*reply.cut_after, total) : total;
      // At least one byte, as a chunk size of 0 would never move the offset on.
      const std::size_t piece = std::max<std::size_t>(1, reply.chunk_size);
      std::string buf;
      for (std::uint64_t off = 0; off < limit;) {
        // The pause falls between pieces only, so the first goes out right after the head.
        if (off > 0 && !pause(reply.chunk_delay)) return false;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - off));
        const char* data;
        if (reply.generated_size) {
          buf.resize(n);
          // Each byte is made from its position in the whole body, so the content is the same for
          // any chunk size, and only one piece is held in memory.
          for (std::size_t i = 0; i < n; ++i) buf[i] = generated_byte(off + i);
          data = buf.data();
        } else {
          data = reply.body.data() + off;
        }
        if (!send_all(fd, data, n)) return false;
        off += n;
      }
    }
    // The client first sees silence for the hold time, with the body incomplete, and then the end
    // of the connection.
    if (reply.cut_after) {
      pause(reply.hold);
      return false;
    }
    return !close_after;
  }

  void serve(std::uint64_t id, int fd, unsigned short peer_port) {
    // Lives as long as the connection, since it can carry the start of the next request.
    std::string buf;
    while (!stopping) {
      FakeRequest req;
      if (!read_request(fd, buf, req)) break;
      req.peer_port = peer_port;
      req.connection = id;
      // Logged before it is answered, so wait_for can return while the handler is still to run.
      // The number and the entry are set under one lock, which keeps the log in sequence order.
      if (req.path.rfind("/__fake/", 0) != 0) {
        std::lock_guard<std::mutex> g(log_mu);
        req.sequence = ++next_seq;
        log.push_back(req);
        log_cv.notify_all();
      }
      const FakeReply reply = dispatch(req);
      if (!write_reply(fd, req, reply)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    finish_conn(id);
  }
};

// ---------------------------------------------------------------------------

FakeService::FakeService() : impl_(std::make_unique<Impl>(*this)) {
  // The routes are in place before the port opens, so the first request already finds them.
  install_defaults();
  impl_->start();
}

FakeService::~FakeService() {
  // The threads use impl_ and the handlers use this object, so all must have ended before either
  // is destroyed.
  impl_->stop();
}

void FakeService::install_defaults() {
  install_catalogue_routes(*this);
  install_control_routes(*this);
  install_video_routes(*this);
  install_wallet_routes(*this);
  install_update_routes(*this);
  install_image_routes(*this);
}

std::string FakeService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::route(const std::string& method, const std::string& path, Handler handler,
                        bool prefix) {
  std::lock_guard<std::mutex> g(impl_->routes_mu);
  // The same method and path replace the earlier route, which is how a test overrides a default.
  impl_->routes[{method, path}] = Impl::Route{std::move(handler), prefix};
}

void FakeService::answer(const std::string& method, const std::string& path, FakeReply reply) {
  // The reply is kept in the handler and copied for each request, so it can be given any number of
  // times, unlike a scripted one.
  route(method, path, [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

void FakeService::script(const std::string& method, const std::string& path,
                         std::vector<FakeReply> replies) {
  std::lock_guard<std::mutex> g(impl_->routes_mu);
  auto& q = impl_->scripts[{method, path}];
  // Added behind any replies still waiting for this method and path.
  for (auto& r : replies) q.push_back(std::move(r));
}

// Each lock is released before install_defaults, which takes the same ones again through route and
// with_state. The request log is left as it is.
void FakeService::reset() {
  {
    std::lock_guard<std::mutex> g(impl_->routes_mu);
    impl_->routes.clear();
    impl_->scripts.clear();
  }
  {
    std::lock_guard<std::mutex> g(impl_->state_mu);
    impl_->state = vemto::json::object();
  }
  install_defaults();
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard<std::mutex> g(impl_->log_mu);
  return impl_->log;
}

std::vector<FakeRequest> FakeService::requests(const std::string& method,
                                               const std::string& path) const {
  std::vector<FakeRequest> out;
  std::lock_guard<std::mutex> g(impl_->log_mu);
  // The path is compared without its query, so "/a?x=1" is found under "/a".
  for (const auto& r : impl_->log)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeService::count(const std::string& method, const std::string& path) const {
  return requests(method, path).size();
}

void FakeService::clear_log() {
  std::lock_guard<std::mutex> g(impl_->log_mu);
  // The sequence numbers go on from where they were.
  impl_->log.clear();
}

// Counts the whole log, not just what arrives after the call, so it returns at once when n
// requests are already there. To wait for a new one, take count() first and add one.
bool FakeService::wait_for(const std::string& method, const std::string& path, std::size_t n,
                           Millis timeout) const {
  std::unique_lock<std::mutex> g(impl_->log_mu);
  return impl_->log_cv.wait_for(g, timeout, [&] {
    std::size_t c = 0;
    for (const auto& r : impl_->log)
      if (r.method == method && r.path == path) ++c;
    return c >= n;
  });
}

// The lock is held while fn runs and is not recursive, so fn must not call with_state or reset.
void FakeService::with_state(const std::function<void(vemto::json&)>& fn) {
  std::lock_guard<std::mutex> g(impl_->state_mu);
  fn(impl_->state);
}

// For handlers that need to wait: false means the service is stopping and they should return soon.
bool FakeService::pause(Millis d) const {
  return impl_->pause(d);
}

}  // namespace vemto::fake

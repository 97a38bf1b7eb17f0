// The one HTTP client the studio talks to the service with. One object serves every
// thread at once: it keeps one cookie jar, reuses live connections and gives each call
// its own headers, time-outs and size bound. It sends a request once, with one
// exception: libcurl sends a GET, HEAD or OPTIONS again on a new connection when a reused
// one died before any answer, which those methods survive unharmed. Every other method
// goes out on a fresh connection, so a POST or DELETE is never sent twice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vemto {

// Header fields in the order they were sent or received; names compare without
// regard to letter case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> items);

  // Appends a field (a repeated name keeps every copy).
  void add(std::string name, std::string value);
  // Replaces every field of that name by one field at the place of the first.
  void set(const std::string& name, std::string value);
  void remove(const std::string& name);

  // The first field of that name, or nullopt.
  std::optional<std::string> find(std::string_view name) const;
  // The first field of that name, or `fallback`.
  std::string get(std::string_view name, std::string_view fallback = {}) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  // Every value of that name, in order (Set-Cookie, for example).
  std::vector<std::string> all(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Why no answer came.
enum class TransportError {
  None,       // an answer came (whatever its status)
  Timeout,    // connect time-out, or no data for longer than the read time-out
  Connect,    // the host could not be reached (refused, unresolvable)
  Cancelled,  // the caller's cancel flag was raised, or a stream sink refused a chunk
  Other,      // anything else: a body cut short, a refused protocol, TLS failure, ...
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// address, query included
  // A name or value holding a control character (CR, LF, NUL, ...) would forge fields
  // of its own or be cut short: such a request is not sent and ends with
  // TransportError::Other.
  HttpHeaders headers;
  std::string body;  // sent as is when not empty (or when method needs one)
  // When set: the body, written on one line with ", " and ": " and every non-ASCII
  // character as a \u escape, with "Content-Type: application/json" unless given.
  std::optional<json> json_body;
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for the next piece of data, in either direction; not a total limit.
  std::chrono::milliseconds read_timeout{60000};
  // Longest time the whole call may take, redirects included (0: no limit). A trickle of
  // data keeps the read time-out from ever running out; this one ends the call anyway,
  // with TransportError::Timeout.
  std::chrono::milliseconds total_timeout{0};
  // Largest body a buffered call keeps, in bytes (after decompression): a longer one ends
  // the transfer with TransportError::Other, holding no more than this. Streamed bodies
  // go to their sink and are not counted.
  static constexpr std::size_t kDefaultMaxBody = std::size_t{16} << 20;
  std::size_t max_body = kDefaultMaxBody;
  // Raised by any thread to stop the call; it then ends with TransportError::Cancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Redirects followed (0: a 3xx answer is returned as it is). Only to http/https;
  // "Authorization" is dropped as soon as a hop leaves the first address's
  // scheme, host and port. For methods other than GET, HEAD and OPTIONS only a hop that
  // turns the request into a GET is followed (a 303, or a 301 or 302 of a POST); a 307,
  // 308 (or a 301 of a DELETE), which would send it again, is returned as it is.
  // Requests that create, charge or log in set 0 themselves.
  int max_redirects = 10;
  // Redirects followed only to https addresses (downloads of code; the caller checks
  // the first address itself).
  bool https_redirects_only = false;
};

struct HttpResponse {
  // The status line's number; 0 when none came. A transfer that fails after the
  // status line (a body cut short) keeps it, but then answered() is false.
  long status = 0;
  HttpHeaders headers;
  std::string body;  // the whole body for buffered calls; see HttpStream for streamed ones
  TransportError error = TransportError::None;
  std::string error_message;  // readable reason when error != None
  std::string url;            // the address that answered (after redirects)

  // An answer came (any status).
  bool answered() const { return error == TransportError::None; }
  // An answer came with a status below 400.
  bool ok() const { return answered() && status < 400; }
  std::string content_type() const { return headers.get("Content-Type"); }
  // The body parsed as JSON (core's reader); a discarded value when it is not JSON.
  json parse_body() const;
};

// A streamed answer. `on_head` sees status and headers before any of the body and
// decides where the body goes: true streams it to `on_chunk`, false keeps it in
// HttpResponse::body instead (so the caller can read an error answer). Without
// `on_head`, answers below 400 stream and the rest are kept. `on_chunk` gets every
// non-empty piece as it arrives (at most 64 KiB each); returning false stops the
// transfer, which then ends with TransportError::Cancelled.
struct HttpStream {
  std::function<bool(const HttpResponse& head)> on_head;
  std::function<bool(std::string_view chunk)> on_chunk;
};

// One cookie of the jar.
struct HttpCookie {
  std::string domain;  // host, without the leading "." of a domain cookie
  bool host_only = true;
  std::string path;
  bool secure = false;
  long long expires = 0;  // Unix time, 0 for a session cookie
  std::string name;
  std::string value;
};

// Prepares the HTTP library for the whole process. Call once at start-up before any
// thread starts; HttpClient also calls it (once) itself, so a late call is harmless.
void http_global_init();

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and keeps the whole body. Never throws for network failures:
  // they come back in HttpResponse::error.
  HttpResponse send(const HttpRequest& req);
  // Sends the request and hands the body to `stream` as it arrives.
  HttpResponse send(const HttpRequest& req, const HttpStream& stream);

  // Shorthands for the common calls.
  HttpResponse get(const std::string& url, const HttpHeaders& headers,
                   std::chrono::milliseconds connect_timeout,
                   std::chrono::milliseconds read_timeout);
  HttpResponse post_json(const std::string& url, const json& body, const HttpHeaders& headers,
                         std::chrono::milliseconds connect_timeout,
                         std::chrono::milliseconds read_timeout);

  // Puts a cookie into the jar, valid only for exactly `host` (no subdomains), for
  // every path below `path`, without expiry, sent over http and https alike. False
  // (and nothing stored) when a part is empty or holds a control character.
  bool set_cookie(const std::string& host, const std::string& name, const std::string& value,
                  const std::string& path = "/");
  // The value of the cookie `name` that a request to `host` at "/" would carry
  // (host-only or domain cookie), or nullopt.
  std::optional<std::string> cookie_value(const std::string& host, const std::string& name) const;
  // Every cookie of the jar, unexpired.
  std::vector<HttpCookie> cookies() const;
  // Empties the jar.
  void clear_cookies();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The one line of text for a failed service answer (without its status): the answer's
// error object when its body is a JSON map, else the start of the body as text.
std::string format_api_error(const HttpResponse& resp);

}  // namespace vemto

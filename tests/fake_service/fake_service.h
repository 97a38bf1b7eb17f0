// A stand-in for the generation service on 127.0.0.1 (a port the system picks): it
// answers the studio's endpoints from per-test scripts and records every request.
//
// Adding endpoints: write a routes file (catalogue_routes.cpp is the model), declare
// its installer in fake_routes.h and call it from FakeService's constructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vemto::fake {

using Millis = std::chrono::milliseconds;
using Fields = std::vector<std::pair<std::string, std::string>>;

// One request as the service received it.
struct FakeRequest {
  std::string method;
  std::string target;                          // as sent: path and query, still percent-encoded
  std::string path;                            // target up to "?", still percent-encoded
  std::string decoded_path;                    // path percent-decoded once
  std::string query;                           // after "?", raw
  Fields query_params;                         // decoded pairs, in order
  Fields headers;                              // in order, names as sent
  std::map<std::string, std::string> cookies;  // from the Cookie header(s)
  std::string body;
  unsigned short peer_port = 0;  // client side of the connection
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::uint64_t sequence = 0;    // 1 for the first request, and so on

  std::optional<std::string> header(const std::string& name) const;  // any letter case
  std::optional<std::string> param(const std::string& name) const;
  json json_body() const;  // discarded when the body is not JSON
};

// One answer, and how to misbehave while giving it.
struct FakeReply {
  int status = 200;
  Fields headers;  // Content-Length and Connection are added unless given
  std::string body;
  Millis delay{0};  // silence before the status line
  // Generated body of this many bytes (see generated_byte), made piece by piece.
  std::optional<std::uint64_t> generated_size;
  std::size_t chunk_size = 65536;  // body pieces
  Millis chunk_delay{0};           // pause before every piece after the first
  // Announce the whole length but send only this many body bytes, wait `hold`,
  // then close the connection.
  std::optional<std::uint64_t> cut_after;
  Millis hold{0};
  bool close = false;    // "Connection: close", then close
  bool hang_up = false;  // read the request, then close without a word of answer
  // No Content-Length: the body ends when the connection closes.
  bool no_length = false;

  static FakeReply json(int status, const vemto::json& body);
  static FakeReply text(int status, std::string body,
                        std::string content_type = "text/plain; charset=utf-8");
  // The service's error shape: {"error": {"message", "code"}}.
  static FakeReply error(int status, const std::string& message, const std::string& code = {});
  static FakeReply redirect(int status, const std::string& location);
  // `r` sent one byte every 150 ms: each well within any read time-out, so only a limit on
  // the whole call ends it.
  static FakeReply trickled(FakeReply r);

  // Reads the control form used by the standalone program (see control_routes.cpp).
  static FakeReply from_json(const vemto::json& j);
};

// The byte at `offset` of every generated body, so a receiver can check what it got.
inline char generated_byte(std::uint64_t offset) {
  return static_cast<char>((offset * 131 + offset / 65536 + 7) & 0xFF);
}

using Handler = std::function<FakeReply(const FakeRequest&)>;

class FakeService {
 public:
  // Starts listening at once, with every endpoint at its default answer.
  FakeService();
  // Stops: open connections are closed and pending delays cut short.
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>"

  // The answer of `method` on exactly `path` (raw, without query), or, with `prefix`,
  // on every path that begins with it (the longest prefix wins). Replaces an earlier
  // route of the same key. Handlers run on the connection's thread, several at once.
  void route(const std::string& method, const std::string& path, Handler handler,
             bool prefix = false);
  // Always answers `reply` on that exact key.
  void answer(const std::string& method, const std::string& path, FakeReply reply);
  // Queued answers for that exact key, one per request, before its route answers again
  // (a 429 storm, a status sequence). Appends to what is queued.
  void script(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
  // Drops every queued answer, route and shared state, then reinstalls the defaults.
  // The log stays.
  void reset();

  // The default catalogue endpoint's answer body (GET /v1/models/media).
  void set_catalogue(const vemto::json& body);
  static vemto::json default_catalogue();

  // The request log, oldest first. Control requests (/__fake/...) are not logged.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& method, const std::string& path) const;
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_log();
  // Waits until `n` requests of that key were logged; false when the time ran out.
  bool wait_for(const std::string& method, const std::string& path, std::size_t n,
                Millis timeout = Millis(5000)) const;

  // Shared state for endpoint families that need some (jobs and their statuses).
  void with_state(const std::function<void(vemto::json&)>& fn);

  // Sleeps, or returns false at once when the service stops meanwhile.
  bool pause(Millis d) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;

  friend struct Impl;
  void install_defaults();
};

}  // namespace vemto::fake

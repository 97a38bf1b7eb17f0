// One connection of the media server from accept to close: reading the request
// head, writing the answer, and the graceful close after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/timing.h"
#include "shell/media_answer.h"
#include "shell/media_head.h"
#include "shell/media_routes.h"

namespace vemto {

using MediaClock = std::chrono::steady_clock;

// The time limits a connection runs by.
struct ConnectionTimings {
  Millis head_timeout;  // for the whole request head
  Millis send_timeout;  // for the client to take some of the answer
  Millis fast_reader_wait;
  std::chrono::microseconds head_first_wait;
  Millis close_linger;
};

// Exactly one party owns a connection at a time: a worker driving it, or the
// server's table of connections waiting for their sockets.
struct MediaConnection {
  std::uint64_t id = 0;
  int fd = -1;
  std::atomic<int>* held = nullptr;  // the server's count of connections held
  bool registered = false;           // known to the server's epoll set
  bool answering = false;            // the head is in; the answer is being sent
  bool reader_came_back = false;     // it filled its socket once and the client took some
  bool head_waited = false;          // it had its moment's wait for the request's first bytes
  bool lingering = false;            // the answer is out; what still comes is dropped
  // Until then the whole head must arrive; afterwards the client must take some
  // of the answer within the send time-out; once lingering, the connection
  // closes then.
  MediaClock::time_point deadline;
  MediaClock::time_point last_progress;  // the oldest is let go first when the server is full
  // Request side.
  std::string in;              // bytes received that the reader has not taken yet
  std::uint64_t received = 0;  // bytes read from the socket for the request
  std::unique_ptr<MediaHeadReader> reader;
  // Answer side: its text from `out_at` on, then the file.
  MediaAnswer answer;
  std::size_t out_at = 0;
  bool plain_reads = false;  // sendfile refused this file: read and send pieces
  std::string piece;
  std::size_t piece_at = 0;

  // Takes `conn_fd` and one count of `count`, given back on close.
  MediaConnection(std::uint64_t conn_id, int conn_fd, std::atomic<int>* count)
      : id(conn_id), fd(conn_fd), held(count) {}
  ~MediaConnection();
  MediaConnection(const MediaConnection&) = delete;
  MediaConnection& operator=(const MediaConnection&) = delete;
};

// What a driven connection waits for next.
enum class ConnectionWait {
  Close,     // it is over: close it
  Readable,  // more of the request, or the client's close while lingering
  Writable,  // room for more of the answer
};

// Readies a connection just accepted for its request, which must come whole
// within the head time-out. Throws when there is no memory for it.
void expect_request(MediaConnection& c, const ConnectionTimings& t);

// Runs the connection as far as its socket allows now. A failure of the client,
// the file or the request ends only this connection (Close); an exception is a
// fault of ours. Without `may_hold` it never waits on its socket: the first full
// socket, or a request not yet whole, hands it back.
ConnectionWait drive_connection(MediaConnection& c, const MediaRoutes& routes,
                                const ConnectionTimings& t, bool may_hold = true);

}  // namespace vemto

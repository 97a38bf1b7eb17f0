// A request head read as it arrives, by the only source that includes Beast (it
// compiles slowly). Bodies are read only to be dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vemto {

// What the routes act on of a request.
struct MediaRequestHead {
  std::string host;     // the first "Host" value, empty without one
  bool is_get = false;  // the method is exactly "GET"
  std::string target;
  std::optional<std::string> range;  // the first "Range" value
};

// One request's parser. Feed it what arrives until it is done: whole, or failed
// (a bad request, a head or body past its limit, a client that closed part
// way).
class MediaHeadReader {
 public:
  MediaHeadReader();
  ~MediaHeadReader();
  MediaHeadReader(const MediaHeadReader&) = delete;
  MediaHeadReader& operator=(const MediaHeadReader&) = delete;

  // Takes what it can of `data`, returns how many bytes it took. The rest must
  // be given again, with what follows it, once more has come.
  std::size_t feed(std::string_view data);
  // The client closed its side before the request was whole.
  void end_of_input();

  bool got_some() const;    // it has taken some bytes
  bool done() const;        // whole, or failed
  bool failed() const;      // the request cannot be whole
  bool head_whole() const;  // the head is in, whatever became of the body
  // The head as it was read; only once head_whole().
  MediaRequestHead head() const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  bool failed_ = false;
};

}  // namespace vemto

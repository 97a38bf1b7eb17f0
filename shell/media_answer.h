// An answer of the media server as a connection sends it: its text (the head,
// and the body when it is made in memory), then a span of an open file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vemto {

struct MediaAnswer {
  std::string text;
  int file = -1;  // the connection closes it
  off_t off = 0;
  std::uint64_t left = 0;  // bytes of `file` from `off` still to send
};

// An answer's head, written into `out` (replacing what it held): the status
// line and the server's own two headers first, then the answer's headers in the
// order they are added.
class AnswerHead {
 public:
  AnswerHead(std::string& out, int status, std::string_view reason);
  AnswerHead& field(std::string_view name, std::string_view value);
  AnswerHead& field(std::string_view name, std::uint64_t value);
  // "Content-Range: bytes a-b/size"
  AnswerHead& content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size);
  void end();

 private:
  void number(std::uint64_t v);
  std::string& h_;
};

// A small HTML page that names the status: the whole answer, in `a.text`.
void error_answer(MediaAnswer& a, int status, std::string_view reason);

}  // namespace vemto

/*
 * Writes the text of HTTP answers straight into a string the caller owns. Constructing an
 * AnswerHead starts the head, the chained calls append one header line each, and end adds the
 * blank line that closes it, so a body may be appended only after that. error_answer follows this
 * same path to make a complete page.
 */
#include "shell/media_answer.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace vemto {
namespace {

constexpr const char* kServerName = "VemtoStudioMedia/1.0";

// The date header's value in the fixed English form, whatever locale the window
// set. It changes once a second: each thread formats it only then.
std::string_view http_date() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Per-thread storage needs no lock. The starting -1 differs from the present time, so a thread's
  // first call formats the date.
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
  // The view points into this thread's buffer, which a later call may rewrite, so copy it before
  // then.
  return {buf, static_cast<std::size_t>(len)};
}

}  // namespace

// Keeps a reference to out, which must outlive this object.
AnswerHead::AnswerHead(std::string& out, int status, std::string_view reason) : h_(out) {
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

AnswerHead& AnswerHead::field(std::string_view name, std::string_view value) {
  h_ += name;
  h_ += ": ";
  h_ += value;
  h_ += "\r\n";
  return *this;
}

AnswerHead& AnswerHead::field(std::string_view name, std::uint64_t value) {
  h_ += name;
  h_ += ": ";
  number(value);
  h_ += "\r\n";
  return *this;
}

// Both ends are inclusive: the first 100 bytes of a 1000-byte file give "bytes 0-99/1000".
AnswerHead& AnswerHead::content_range(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  h_ += "Content-Range: bytes ";
  number(first);
  h_ += '-';
  number(last);
  h_ += '/';
  number(size);
  h_ += "\r\n";
  return *this;
}

void AnswerHead::end() {
  h_ += "\r\n";
}

// The largest 64-bit value has 20 digits, so the conversion fits in buf. It writes no terminator,
// hence the append up to r.ptr.
void AnswerHead::number(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  h_.append(buf, r.ptr);
}

// The body is built first because the head states its size. Only a.text is replaced; the file
// fields keep their values.
void error_answer(MediaAnswer& a, int status, std::string_view reason) {
  std::string title = std::to_string(status);
  title += ' ';
  title += reason;
  std::string body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  body += title;
  body += "</title></head>\n<body><h1>";
  body += title;
  body += "</h1></body></html>\n";
  AnswerHead(a.text, status, reason)
      .field("Content-Type", "text/html; charset=utf-8")
      .field("Content-Length", body.size())
      .end();
  a.text += body;
}

}  // namespace vemto

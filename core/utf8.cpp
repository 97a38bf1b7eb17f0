/*
 * Reads and writes UTF-8 one code point at a time. decode does the checking for the readers and
 * reports how many bytes to step over, at least one even for broken input, so their loops always
 * advance. decode_utf8_at turns a failure into U+FFFD, and sanitize_utf8, utf8_length and
 * utf8_prefix all step with it, so they agree on what counts as one character. valid_utf8 asks
 * decode directly, since a U+FFFD really present in the text is valid.
 */
#include "core/utf8.h"

namespace vemto {

namespace {

// Continuation bytes carry the top bits 10, which is the range 0x80 to 0xBF.
inline bool is_cont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

namespace {

// Decodes at s[i]; false (and the length of the ill-formed part) when broken.
bool decode(std::string_view s, std::size_t i, std::size_t& len, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // Read without a bounds check, so i must be below s.size().
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    len = 1;
    out = c0;
    return true;
  }
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    // A stray continuation byte or an impossible lead byte is a broken part of its own.
    len = 1;
    return false;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    unsigned char c = b(i + k);
    // Only the second byte has a narrowed range. E2 82 AC builds 0x2, 0x82, then 0x20AC. In E2 82
    // 41 the loop stops at 41, so len is 2 and the "A" is decoded separately next time.
    if (k == 1 ? (c < lo || c > hi) : !is_cont(c)) break;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (k <= need) {
    len = k;  // the lead byte and the continuation bytes that were still valid
    return false;
  }
  len = need + 1;
  out = cp;
  return true;
}

}  // namespace

char32_t decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t cp;
  return decode(s, i, len, cp) ? cp : 0xFFFD;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if (!decode(s, i, len, cp)) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Six bits go into each continuation byte and the rest into the lead: 0x20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  // A single bad byte grows to the three bytes of U+FFFD; the spare room covers a few of these
  // before the string has to grow.
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    char32_t cp = decode_utf8_at(s, i, len);
    append_utf8(out, cp);
    i += len;
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    std::size_t len;
    decode_utf8_at(s, i, len);
    i += len;
  }
  return n;
}

std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::string out;
  std::size_t i = 0;
  // n counts code points, not bytes, so the result can be longer than n bytes; n of 0 gives an
  // empty text.
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    std::size_t len;
    char32_t cp = decode_utf8_at(s, i, len);
    append_utf8(out, cp);
    i += len;
  }
  return out;
}

}  // namespace vemto

/*
 * Writes and reads JSON text for the nlohmann value type with a writer and a parser of its own,
 * and holds the shared rules for truth, text forms, rounding and trimming. write_json walks a
 * value through Writer, whose value() and container() call each other and append to one string.
 * parse_json runs Parser, whose steps share one position in the text; a false from value() ends
 * the whole parse and becomes a discarded value. Both sides use the same depth limit and number
 * forms, so that a written data file can be read back.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/utf8.h"

namespace vemto {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // The ASCII-only form also escapes DEL, as every byte outside space..~.
          if (c < 0x20 || (ascii && c == 0x7F)) {
            append_u_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    // Bytes from 0x80 up are decoded and encoded again, not copied, so broken UTF-8 never reaches
    // the output as it stands.
    char32_t cp = decode_utf8_at(s, i, len);
    if (!ascii) {
      append_utf8(out, cp);
    } else if (cp < 0x10000) {
      append_u_escape(out, cp);
    } else {
      // Characters above U+FFFF need two escapes, a surrogate pair. For U+1F600, `v` is 0xF600:
      // the top ten bits give D83D and the low ten DE00.
      char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
    i += len;
  }
  out += '"';
}

// The deepest nesting the reader takes; the data-file writer keeps to it too.
constexpr int kMaxDepth = 1000;

struct Writer {
  JsonStyle style;
  std::string out;

  void newline(int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  void value(const json& v, int level) {
    switch (v.type()) {
      case json::value_t::null:
        out += "null";
        break;
      case json::value_t::boolean:
        out += v.get<bool>() ? "true" : "false";
        break;
      case json::value_t::number_integer:
        out += std::to_string(v.get<std::int64_t>());
        break;
      case json::value_t::number_unsigned:
        out += std::to_string(v.get<std::uint64_t>());
        break;
      case json::value_t::number_float:
        out += float_text(v.get<double>());
        break;
      case json::value_t::string:
        write_string(out, v.get_ref<const std::string&>(), style == JsonStyle::CompactAscii);
        break;
      case json::value_t::array:
        container(v, level, '[', ']', false);
        break;
      case json::value_t::object:
        container(v, level, '{', '}', true);
        break;
      default:
        throw std::invalid_argument("value has no JSON form");
    }
  }

  // `level` is the container's own depth, with the outermost at 0; its members are at level + 1.
  // At level 1000 an empty container still passes, but a filled one would put members at 1001,
  // which Parser::value refuses. The one-line styles have no such limit.
  void container(const json& v, int level, char open, char close, bool members) {
    // A data file must read back: the reader refuses anything deeper.
    if (style == JsonStyle::File && level >= kMaxDepth && !v.empty())
      throw std::invalid_argument("value nested deeper than the reader takes");
    out += open;
    if (v.empty()) {
      out += close;
      return;
    }
    const bool file = style == JsonStyle::File;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += file ? "," : ", ";
      first = false;
      if (file) newline(level + 1);
      if (members) {
        write_string(out, it.key(), style == JsonStyle::CompactAscii);
        out += ": ";
      }
      value(it.value(), level + 1);
    }
    if (file) newline(level);
    out += close;
  }
};

// ---- parser ----------------------------------------------------------------

struct Parser {
  // A view only: the text must outlive the parser.
  std::string_view s;
  // The next byte to read. It never passes s.size(), which matters because substr() throws for a
  // start beyond the end.
  std::size_t i = 0;
  bool failed = false;

  bool fail() {
    failed = true;
    return false;
  }

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }

  // Leaves `i` alone on a mismatch, so number() can try "Infinity" after a minus and still go on
  // to digits. What follows the word is not checked here: in "nullx" the caller stops at the "x".
  bool literal(std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves `i` only when all four digits are good.
  bool hex4(unsigned& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexval(s[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    i += 4;
    return true;
  }

  // Must be called with `i` on the opening quote, and leaves it just past the closing one. Text is
  // appended to `out`, so callers pass an empty string.
  bool string(std::string& out) {
    ++i;  // opening quote
    while (true) {
      if (i >= s.size()) return fail();
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return fail();
      if (c == '\\') {
        if (++i >= s.size()) return fail();
        char e = s[i++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            unsigned v;
            if (!hex4(v)) return fail();
            char32_t cp = v;
            if (v >= 0xD800 && v <= 0xDBFF && s.substr(i, 2) == "\\u") {
              std::size_t save = i;
              i += 2;
              unsigned lo;
              if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
                // Joins the pair into one character: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i = save;  // a lone high surrogate; the next escape stands alone
              }
            }
            append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
            break;
          }
          default:
            return fail();
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      std::size_t len;
      char32_t cp = decode_utf8_at(s, i, len);
      // The decoder reports bad bytes as U+FFFD, which may also stand in the text itself. Only its
      // real three-byte form is let through.
      if (cp == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD") return fail();
      out.append(s.substr(i, len));
      i += len;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Takes the longest valid number from `i` and leaves the rest to the caller. So "012" ends after
  // the 0 and "1." after the 1, and the parse then fails on what is left, since no comma, bracket
  // or end follows.
  bool number(json& out) {
    std::size_t start = i;
    if (s[i] == '-') {
      ++i;
      if (literal("Infinity")) {
        out = -std::numeric_limits<double>::infinity();
        return true;
      }
    }
    if (i >= s.size() || !digit(s[i])) return fail();
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && digit(s[i])) ++i;
    }
    bool is_float = false;
    if (i < s.size() && s[i] == '.' && i + 1 < s.size() && digit(s[i + 1])) {
      is_float = true;
      ++i;
      while (i < s.size() && digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && digit(s[j])) {
        is_float = true;
        i = j;
        while (i < s.size() && digit(s[i])) ++i;
      }
    }
    const char* b = s.data() + start;
    const char* e = s.data() + i;
    // Signed 64 bits are tried first, then unsigned, then double. 9223372036854775808 is one too
    // large for signed and becomes unsigned; 18446744073709551616 fits neither and becomes a
    // double.
    if (!is_float) {
      std::int64_t n;
      if (auto r = std::from_chars(b, e, n); r.ec == std::errc() && r.ptr == e) {
        out = n;
        return true;
      }
      std::uint64_t u;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        out = u;
        return true;
      }
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large gives an infinity, too small a zero, as other readers do.
      bool neg = *b == '-';
      // from_chars gives no value here and does not tell too large from too small, so the text
      // decides. `mag` is the place of the decimal point counted from the first non-zero digit: 1
      // for "1", -2 for "0.001". Adding the exponent shows the direction: 1e400 gives 401, an
      // infinity; 0.001e-400 gives -402, a zero.
      std::string_view t(b, static_cast<std::size_t>(e - b));
      std::size_t epos = t.find_first_of("eE");
      long long exp10 = 0;
      if (epos != std::string_view::npos) {
        std::string_view ex = t.substr(epos + 1);
        if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
        // Huge exponents saturate; only their sign matters here.
        auto rr = std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
        if (rr.ec == std::errc::result_out_of_range) exp10 = ex[0] == '-' ? -100000 : 100000;
      }
      std::string_view mant =
          t.substr(neg ? 1 : 0,
                   epos == std::string_view::npos ? std::string_view::npos : epos - (neg ? 1 : 0));
      std::size_t dot = mant.find('.');
      std::size_t int_len = dot == std::string_view::npos ? mant.size() : dot;
      std::size_t first_nz = mant.find_first_not_of("0.");
      long long mag = first_nz == std::string_view::npos
                          ? -1000000
                          : (first_nz < int_len ? static_cast<long long>(int_len - first_nz)
                                                : -static_cast<long long>(first_nz - int_len - 1));
      bool big = mag + exp10 > 0;
      d = big ? std::numeric_limits<double>::infinity() : 0.0;
      if (neg) d = -d;
    } else if (r.ec != std::errc() || r.ptr != e) {
      return fail();
    }
    out = d;
    return true;
  }

  // Skips white space before the value but not after it, so each caller calls ws() before it looks
  // at the next byte. The depth limit also bounds the recursion and with it the stack used.
  bool value(json& out, int depth) {
    if (depth > kMaxDepth) return fail();
    ws();
    if (i >= s.size()) return fail();
    char c = s[i];
    switch (c) {
      case '{': {
        ++i;
        out = json::object();
        ws();
        if (i < s.size() && s[i] == '}') {
          ++i;
          return true;
        }
        // A comma leads back to the test for a quote, so {"a":1,} is refused. In lists the same
        // happens because value() takes no "]".
        while (true) {
          ws();
          if (i >= s.size() || s[i] != '"') return fail();
          std::string key;
          if (!string(key)) return false;
          ws();
          if (i >= s.size() || s[i] != ':') return fail();
          ++i;
          json member;
          if (!value(member, depth + 1)) return false;
          out[key] = std::move(member);
          ws();
          if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
          }
          if (i < s.size() && s[i] == '}') {
            ++i;
            return true;
          }
          return fail();
        }
      }
      case '[': {
        ++i;
        out = json::array();
        ws();
        if (i < s.size() && s[i] == ']') {
          ++i;
          return true;
        }
        while (true) {
          json element;
          if (!value(element, depth + 1)) return false;
          out.push_back(std::move(element));
          ws();
          if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
          }
          if (i < s.size() && s[i] == ']') {
            ++i;
            return true;
          }
          return fail();
        }
      }
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (literal("true")) return out = true, true;
        return fail();
      case 'f':
        if (literal("false")) return out = false, true;
        return fail();
      case 'n':
        if (literal("null")) return out = nullptr, true;
        return fail();
      case 'N':
        if (literal("NaN")) return out = std::numeric_limits<double>::quiet_NaN(), true;
        return fail();
      case 'I':
        if (literal("Infinity")) return out = std::numeric_limits<double>::infinity(), true;
        return fail();
      default:
        if (c == '-' || digit(c)) return number(out);
        return fail();
    }
  }
};

// Zero-width characters such as U+200B are not in the set, so strip_text keeps them.
bool is_unicode_space(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// Texts count by length alone, so "0" and "false" are true. Negative zero equals 0.0 and is false.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::binary:
      return !v.empty();
    default:
      return false;
  }
}

// The words None, True and False are used only for the outermost value; inside a list JSON forms
// apply, so [true, null] gives "[true, null]".
std::string text_of(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::null:
      return "None";
    case json::value_t::boolean:
      return v.get<bool>() ? "True" : "False";
    case json::value_t::array:
    case json::value_t::object:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return write_json(v, JsonStyle::Compact);
    default:
      return "";
  }
}

json scalar_of(const json& v, std::size_t max_chars) {
  if (v.is_string()) return utf8_prefix(v.get_ref<const std::string&>(), max_chars);
  // The cut may fall inside the JSON text, so the result is plain text and need not parse.
  if (v.is_structured()) return utf8_prefix(text_of(v), max_chars);
  return v;
}

double round_half_even(double v) {
  if (!std::isfinite(v)) return v;
  double f = std::floor(v);
  // Comparing the fraction avoids adding 0.5, which can itself round up: 0.49999999999999994 + 0.5
  // is 1.0.
  double diff = v - f;  // exact for doubles
  double r;
  if (diff < 0.5) {
    r = f;
  } else if (diff > 0.5) {
    r = f + 1.0;
  } else {
    // Floor is the lower neighbour for negatives too: 2.5 gives 2, 3.5 gives 4, and -2.5 has floor
    // -3, which is odd, so it gives -2.
    r = std::fmod(f, 2.0) == 0.0 ? f : f + 1.0;
  }
  return r == 0.0 ? 0.0 : r;  // no negative zero: -0.4 rounds to plain 0
}

std::string fixed_text(double v, int decimals) {
  // The largest double has 309 digits before the point, so some 88 decimals always fit. Beyond the
  // buffer the result is an empty text.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

double round_ndigits(double v, int n) {
  if (!std::isfinite(v)) return v;
  if (n <= 0) {
    // Zero or negative `n` rounds to whole powers of ten: 1250 with n = -2 becomes 12.5, then 12,
    // then 1200.
    double p = std::pow(10.0, -n);
    return round_half_even(v / p) * p;
  }
  // The fixed-precision conversion rounds the exact binary value, halves to even, and
  // is independent of the locale (the window toolkit may switch LC_NUMERIC).
  const std::string text = fixed_text(v, n);
  // Starts as `v`, so an empty text from fixed_text returns the number unrounded.
  double out = v;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double. The
  // code below only moves the point and rewrites the exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string sign;
  if (t.front() == '-') {
    sign = "-";
    t.remove_prefix(1);
  }
  std::size_t epos = t.find('e');
  std::string digits;
  for (char c : t.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::string_view ex = t.substr(epos + 1);
  if (ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exp10);
  const int nd = static_cast<int>(digits.size());
  const int decpt = exp10 + 1;  // digits before the decimal point
  std::string out = sign;
  // Plain form covers 0.0001 (decpt -3) up to 16 digits before the point. 0.00001 has decpt -4 and
  // becomes 1e-05; 1e16 has decpt 17 and becomes 1e+16. A whole number gets ".0", so it reads back
  // as a double and not as an integer.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= nd) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt - nd), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits[0];
  if (nd > 1) {
    out += '.';
    out += digits.substr(1);
  }
  int e = decpt - 1;
  out += e < 0 ? "e-" : "e+";
  int ae = e < 0 ? -e : e;
  // The exponent has at least two digits.
  if (ae < 10) out += '0';
  out += std::to_string(ae);
  return out;
}

std::string strip_text(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t len;
    char32_t cp = decode_utf8_at(s, b, len);
    if (!is_unicode_space(cp)) break;
    b += len;
  }
  // Walk back to the start of each trailing character.
  while (e > b) {
    std::size_t start = e - 1;
    // Bytes of the form 10xxxxxx continue a character. The walk stops after four bytes, the
    // longest UTF-8 sequence, or at `b`.
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
      --start;
    std::size_t len;
    char32_t cp = decode_utf8_at(s, start, len);
    // The decoded character must end exactly at `e`; otherwise the bytes are not one whole
    // character and trimming stops.
    if (start + len != e || !is_unicode_space(cp)) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string write_json(const json& v, JsonStyle style) {
  Writer w{style, {}};
  w.value(v, 0);
  return std::move(w.out);
}

json parse_json(std::string_view text) {
  Parser p{text};
  json out;
  if (!p.value(out, 0)) return json(json::value_t::discarded);
  p.ws();
  // Anything left after the value and its white space fails the whole text, so "1 2" is not read
  // as 1.
  if (p.i != text.size()) return json(json::value_t::discarded);
  return out;
}

}  // namespace vemto

/*
 * Turns a failed answer into one readable line of UTF-8. A raw HTTP body is first decoded by its
 * declared charset, then tried as JSON: a map goes on to format_api_error, anything else is cut
 * and quoted as plain text. Both routes cut before they escape, so the limits count code points of
 * the source text, and escapes can make the result longer. Nothing here masks secrets on the way;
 * a caller that needs it passes the finished line through without_secret.
 */
#include "core/api_error.h"

#include "core/utf8.h"

namespace vemto {

namespace {

constexpr std::size_t kMapCut = 400;
constexpr std::size_t kBodyCut = 600;

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The charset parameter of a Content-Type value, lower-cased, without quotes.
std::string charset_of(const std::string& content_type) {
  const std::string ct = lower_ascii(content_type);
  std::size_t pos = 0;
  while ((pos = ct.find(';', pos)) != std::string::npos) {
    ++pos;
    std::size_t b = ct.find_first_not_of(" \t", pos);
    if (b == std::string::npos) break;
    // compare() clamps its length at the end of the string, so a short tail such as "; q=1" is
    // simply unequal. The search then goes on from the current parameter to the next ';'.
    if (ct.compare(b, 8, "charset=") != 0) continue;
    std::size_t v = b + 8;
    std::size_t e = ct.find(';', v);
    std::string value = ct.substr(v, e == std::string::npos ? std::string::npos : e - v);
    value = strip_text(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

// windows-1252 bytes 0x80..0x9F; 0 marks the five undefined ones (kept as C1 controls).
constexpr char16_t kCp1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

std::string decode_body_text(const std::string& body, const std::string& content_type) {
  const std::string cs = charset_of(content_type);
  const bool latin1 =
      cs == "iso-8859-1" || cs == "latin-1" || cs == "latin1" || cs == "iso8859-1" || cs == "l1";
  const bool cp1252 = cs == "windows-1252" || cs == "cp1252";
  const bool ascii = cs == "us-ascii" || cs == "ascii";
  // An absent or unknown charset ends here too, so the loop below handles single-byte charsets
  // alone.
  if (!latin1 && !cp1252 && !ascii) return sanitize_utf8(body);
  std::string out;
  out.reserve(body.size());
  for (unsigned char c : body) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (ascii) {
      // US-ASCII has no bytes above 0x7F, so each one becomes its own U+FFFD.
      append_utf8(out, 0xFFFD);
    } else if (cp1252 && c < 0xA0 && kCp1252[c - 0x80] != 0) {
      // Byte 0x80 reads entry 0 and gives U+20AC. Byte 0x81 has a 0 entry, so it falls to the last
      // branch and becomes U+0081.
      append_utf8(out, kCp1252[c - 0x80]);
    } else {
      // ISO-8859-1 byte values equal their code points: 0xE9 becomes U+00E9, two bytes in UTF-8.
      append_utf8(out, c);
    }
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = decode_utf8_at(text, i, len);
    if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {  // C0, DEL and C1
      out += "\\x";
      // The code point is below 0xA0 here, so two digits suffice: 0x1B is written as \x1b and 0x85
      // as \x85.
      out += kHex[cp >> 4];
      out += kHex[cp & 0xF];
    } else {
      append_utf8(out, cp);
    }
    i += len;
  }
  return out;
}

std::string quoted_body(const std::string& body, const std::string& content_type,
                        std::size_t max_chars) {
  return quoted_text(utf8_prefix(decode_body_text(body, content_type), max_chars));
}

std::string with_quote(std::string prefix, const std::string& quote) {
  if (!quote.empty()) prefix += ": " + quote;
  return prefix;
}

std::string format_api_error(const json& resp_or_dict) {
  // Stays null when the answer is not a map or has no "error" key, which leads to the whole-answer
  // fallback at the end.
  json err = nullptr;
  if (resp_or_dict.is_object()) {
    auto it = resp_or_dict.find("error");
    if (it != resp_or_dict.end()) err = *it;
  }
  if (err.is_object()) {
    // Gives a pointer into `err`, valid while `err` lives, or null when the key is absent or its
    // value is not truthy; such parts are left out of the line.
    auto part = [&](const char* key) -> const json* {
      auto it = err.find(key);
      return it != err.end() && truthy(*it) ? &*it : nullptr;
    };
    std::string out;
    if (const json* m = part("message")) {
      out = text_of(*m);
    } else {
      out = text_of(err);
    }
    if (const json* c = part("code")) out += " | code=" + text_of(*c);
    if (const json* p = part("param")) out += " | param=" + text_of(*p);
    return quoted_text(out);
  }
  if (truthy(err)) return quoted_text(text_of(err));
  std::string whole;
  try {
    whole = write_json(resp_or_dict, JsonStyle::Compact);
  } catch (...) {
    return "";
  }
  return quoted_text(utf8_prefix(whole, kMapCut));
}

std::string format_api_error_body(const std::string& body, const std::string& content_type) {
  std::string text = decode_body_text(body, content_type);
  std::string_view jtext = text;
  // The mark is dropped for the JSON reader only; `text` keeps it for the plain-text fallback.
  if (jtext.substr(0, 3) == "\xEF\xBB\xBF") jtext.remove_prefix(3);
  json parsed = parse_json(jtext);
  if (!parsed.is_discarded() && parsed.is_object()) return format_api_error(parsed);
  return quoted_text(utf8_prefix(text, kBodyCut));
}

namespace {
std::string masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search resumes after the three asterisks just written, so the loop ends even for a secret
  // that is itself made of asterisks.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}
}  // namespace

// Also in the escaped form that a quoted answer gives a secret's control characters.
std::string without_secret(std::string text, const std::string& secret) {
  return masked(masked(std::move(text), secret), quoted_text(secret));
}

}  // namespace vemto

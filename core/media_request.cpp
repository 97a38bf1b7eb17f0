/*
 * Cuts the raw text of a request into plain values, holding no state between calls. A target
 * yields its path through target_path and its query through target_query, whose result query_value
 * searches and decodes field by field. resolve_range reads both bounds with parse_bound and fits
 * them to the file size, and image_content_type matches extensions with ends_with_nocase.
 * Malformed text gets a fallback instead of an error: it stays as it is, or gives an empty result
 * or the whole file.
 */
#include "core/media_request.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace vemto {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim_blanks(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// A range bound: absent (blank), a decimal number (saturating, so a huge bound still
// compares correctly), or invalid.
enum class Bound { Absent, Number, Invalid };

// `out` is written only when Number is returned, so for the other two results the caller's initial
// value stands.
Bound parse_bound(std::string_view raw, std::uint64_t& out) {
  const auto s = trim_blanks(raw);
  if (s.empty()) return Bound::Absent;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Bound::Invalid;
    const unsigned d = static_cast<unsigned>(c - '0');
    // The test asks, without overflowing, whether v * 10 + d would pass kMax. With v at
    // 1844674407370955161, a 5 still fits exactly and a 6 saturates; once at kMax, v stays there
    // for further digits.
    v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
  }
  out = v;
  return Bound::Number;
}

}  // namespace

std::string target_path(std::string_view t) {
  t = t.substr(0, t.find('#'));
  t = t.substr(0, t.find('?'));
  // Absolute form: drop "scheme:" and "//authority".
  if (!t.empty() && std::isalpha(static_cast<unsigned char>(t[0]))) {
    const auto colon = t.find(':');
    if (colon != std::string_view::npos && std::all_of(t.begin(), t.begin() + colon, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        })) {
      t = t.substr(colon + 1);
    }
  }
  // Applies with or without a scheme. An authority with no slash after it leaves an empty path.
  if (t.substr(0, 2) == "//") {
    const auto slash = t.find('/', 2);
    t = slash == std::string_view::npos ? std::string_view{} : t.substr(slash);
  }
  // Parameters of the last segment (";p") are not part of the path.
  const auto last = t.rfind('/');
  // Searching from the last slash leaves parameters of earlier segments alone: "/a;x/b;y" gives
  // "/a;x/b".
  const auto semi = t.find(';', last == std::string_view::npos ? 0 : last);
  if (semi != std::string_view::npos) t = t.substr(0, semi);
  return std::string(t);
}

std::string target_query(std::string_view t) {
  // The fragment has to go first: in "/a#b?c" the "?" belongs to the fragment, and the query is
  // empty.
  t = t.substr(0, t.find('#'));
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string{} : std::string(t.substr(q + 1));
}

std::string decode_query_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". Decoded bytes are not looked at again, so "%2B" ends as
      // "+" and not as a blank.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto field = query.substr(0, amp);
    // The rest is taken before any `continue`, so each pass shortens the query. The npos case
    // needs its own branch, since npos + 1 wraps to 0 and would keep the last field forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;  // a bare name has no value
    const auto raw_value = field.substr(eq + 1);
    if (raw_value.empty()) continue;
    // Names are compared after decoding, so `name` must be given in decoded form.
    if (decode_query_component(field.substr(0, eq)) == name)
      return decode_query_component(raw_value);
  }
  return std::nullopt;
}

ByteSpan resolve_range(std::optional<std::string_view> range, std::uint64_t size) {
  const auto whole = ByteSpan{0, size, false};
  constexpr std::string_view kUnit = "bytes=";
  if (!range || range->substr(0, kUnit.size()) != kUnit) return whole;
  const auto bounds = range->substr(kUnit.size());
  const auto dash = bounds.find('-');
  std::uint64_t first = 0, second = 0;
  const Bound fb = parse_bound(bounds.substr(0, dash), first);
  const Bound sb =
      dash == std::string_view::npos ? Bound::Absent : parse_bound(bounds.substr(dash + 1), second);
  if (fb == Bound::Invalid || sb == Bound::Invalid) return whole;

  // Unsigned throughout: a size is any 64-bit count, and no bound may overflow with it.
  if (size == 0) return whole;
  // The size is at least 1 from here on, so size - 1 cannot wrap.
  std::uint64_t start = 0, end = size - 1;
  if (fb == Bound::Number) start = first;
  if (sb == Bound::Number) end = std::min(second, size - 1);
  if (fb == Bound::Absent && sb == Bound::Number) {
    // A lone second bound counts bytes from the end: "bytes=-200" of 1000 gives 800 to 999. A
    // count of 0 puts start at size, past end, and so falls back to the whole file.
    start = second >= size ? 0 : size - second;
    end = size - 1;
  }
  if (start > end) return whole;
  return ByteSpan{start, end - start + 1, true};
}

bool ends_with_nocase(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const auto tail = name.substr(name.size() - suffix.size());
  // The casts matter for bytes above 127: a negative char passed to tolower is undefined
  // behaviour.
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

const char* image_content_type(std::string_view file_name) {
  // The extension is what follows the last "." of the base name; leading dots
  // (".png" alone is a hidden file) do not start one.
  auto base = file_name.substr(file_name.rfind('/') + 1);
  // A name of dots alone gives npos, which min turns into the full length, leaving an empty base.
  // ".png" becomes "png", which has no dot left and so no extension.
  base.remove_prefix(std::min(base.find_first_not_of('.'), base.size()));
  const auto dot = base.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
  auto is = [&](std::string_view e) { return ext.size() == e.size() && ends_with_nocase(ext, e); };
  if (is(".png")) return "image/png";
  if (is(".jpg") || is(".jpeg")) return "image/jpeg";
  if (is(".webp")) return "image/webp";
  return "application/octet-stream";
}

}  // namespace vemto

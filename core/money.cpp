/*
 * Turns loosely shaped JSON into amounts, and amounts into dotted text. balance_at walks nested
 * objects and hands the values it meets to num, which strips separators and other characters from
 * texts. parse_wallet_info prefers the direct fields, falls back on that walk and passes its
 * amounts through opt_json, so that infinities and NaN become null. fmt_vnd reads texts with
 * float_from_text instead, which takes signs and exponents but no separators. The functions share
 * only constants.
 */
#include "core/money.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace vemto {

namespace {

// Bounds the recursion of balance_at, so a deeply nested answer cannot use up the stack. The
// outermost object has depth 0, and one at depth 32 is still searched.
constexpr int kMaxBalanceDepth = 32;
constexpr std::string_view kNestedKeys[] = {"wallet", "data", "result", "user", "account"};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whole-match of -?\d{1,3}(\.\d{3})+ : dots used as thousands separators.
bool dotted_thousands(std::string_view s) {
  // "1.234.567" matches with a lead of 1 and two groups, and so does "1.234", which num therefore
  // reads as 1234 and not as a fraction. "12.5" and "1234.567" do not match. Counting stops at a
  // fourth leading digit, which is enough to reject.
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t lead = 0;
  while (i < s.size() && is_digit(s[i]) && lead < 4) ++i, ++lead;
  if (lead < 1 || lead > 3) return false;
  int groups = 0;
  while (i < s.size()) {
    // The length test comes before the loop because it reads the three characters after the dot.
    if (s[i] != '.' || i + 4 > s.size()) return false;
    for (std::size_t k = 1; k <= 3; ++k)
      if (!is_digit(s[i + k])) return false;
    i += 4;
    ++groups;
  }
  return groups > 0;
}

// -?(\d+\.?\d*|\.\d+), read as a double (overflow gives an infinity).
std::optional<double> read_decimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // The whole text must be used up: a second point or a "-" between digits, as in "10-20", gives
  // no value.
  if (i != s.size() || int_digits + frac_digits == 0) return std::nullopt;
  std::string t(s);
  if (t.back() == '.') t += '0';  // "5." reads as 5
  std::size_t dot = t.find('.');
  if (dot == 0 || (dot == 1 && t[0] == '-')) t.insert(t.begin() + dot, '0');  // ".5" reads as 0.5
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Only plain digits reach here: huge gives an infinity, tiny gives zero.
    bool neg = t[0] == '-';
    // A nonzero digit before the point means the number was too large, otherwise it was too small.
    // With no point find returns npos, which is above any index, so a long run of digits counts as
    // large.
    v = int_digits > 0 && t.find_first_not_of("-0.") < t.find('.') ? INFINITY : 0.0;
    return neg ? -v : v;
  }
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Booleans count as 1 and 0 here, whereas num gives no value for them.
std::optional<double> number_value(const json& x) {
  if (x.is_boolean()) return x.get<bool>() ? 1.0 : 0.0;
  if (x.is_number()) return x.get<double>();
  return std::nullopt;
}

std::optional<double> balance_at(const json& d, int depth) {
  if (d.is_number() || d.is_boolean() || d.is_string()) return num(d);
  if (!d.is_object() || depth > kMaxBalanceDepth) return std::nullopt;
  // The order of _BAL_KEYS decides, not the order in the answer. A key whose value cannot be read
  // does not end the search: {"availableVnd": "n/a", "balance": 7} gives 7.
  for (std::string_view key : _BAL_KEYS) {
    auto it = d.find(std::string(key));
    if (it == d.end()) continue;
    std::optional<double> v = it->is_object() ? balance_at(*it, depth + 1) : num(*it);
    if (v) return v;
  }
  // Containers come after all the balance keys of this object, so a nearer amount wins: {"data":
  // {"balance": 5}, "credits": 3} gives 3.
  for (std::string_view key : kNestedKeys) {
    auto it = d.find(std::string(key));
    if (it == d.end() || !it->is_object()) continue;
    if (auto v = balance_at(*it, depth + 1)) return v;
  }
  return std::nullopt;
}

// An amount that overflowed or is NaN is no balance anyone has: it reads as none.
json opt_json(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? json(*v) : json(nullptr);
}

// Python-like float(text): optional blanks, sign, digits with a point, exponent, or the
// words inf/infinity/nan.
std::optional<double> float_from_text(const std::string& text) {
  std::string t = strip_text(text);
  if (t.empty()) return std::nullopt;
  std::string_view s = t;
  bool neg = false;
  // The sign is taken off here and put back at the end, as std::from_chars does not accept a
  // leading "+". A second sign is then no digit and fails the match.
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string lower;
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return NAN;
  std::size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t ed = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++ed;
    // An exponent mark needs digits after it, so "1e" and "1e+" are rejected as a whole and not
    // read as 1.
    if (ed == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string body(s);
  if (body[0] == '.') body.insert(body.begin(), '0');
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide by the exponent's sign and the digits: overflow or underflow.
    auto epos = body.find_first_of("eE");
    bool neg_exp = epos != std::string::npos && epos + 1 < body.size() && body[epos + 1] == '-';
    v = neg_exp ? 0.0 : INFINITY;
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

}  // namespace

std::optional<double> num(const json& x) {
  if (x.is_boolean()) return std::nullopt;
  if (x.is_number()) return x.get<double>();
  if (!x.is_string()) return std::nullopt;
  std::string kept;
  for (char c : x.get_ref<const std::string&>())
    if (is_digit(c) || c == '.' || c == ',' || c == '-') kept += c;
  // Dots go only when the entire kept text is grouped by them: "1.234.567đ" becomes 1234567, while
  // "1,234.5" keeps its point and reads as 1234.5 once the comma is gone.
  if (dotted_thousands(kept)) std::erase(kept, '.');
  std::erase(kept, ',');
  if (kept.empty() || kept == "-" || kept == ".") return std::nullopt;
  return read_decimal(kept);
}

std::optional<double> parse_balance(const json& d) {
  return balance_at(d, 0);
}

json parse_wallet_info(const json& d) {
  json info = json::object();
  if (!d.is_object()) {
    json b = opt_json(parse_balance(d));
    info["available"] = b;
    info["balance"] = b;
    info["spent"] = nullptr;
    info["email"] = "";
    return info;
  }
  auto get = [&](const char* key) {
    // A missing key and an explicit null look the same to the fallbacks below.
    auto it = d.find(key);
    return it == d.end() ? json(nullptr) : *it;
  };
  json avail = get("availableVnd");
  json bal = get("balanceVnd");
  json spent = get("spentVnd");
  // Order matters: the balance falls back on the available amount, which may itself have just been
  // found by the search. Only null triggers this; an availableVnd of "n/a" stays and ends as null.
  if (avail.is_null()) avail = opt_json(parse_balance(d));
  if (bal.is_null()) bal = avail;
  auto amount = [](const json& v) {
    return opt_json(v.is_number() || v.is_boolean() ? number_value(v) : parse_balance(v));
  };
  info["available"] = amount(avail);
  info["balance"] = amount(bal);
  // Spent has no fallback and is not parsed from text: anything but a number or boolean gives
  // null.
  info["spent"] = opt_json(number_value(spent));
  json email = get("email");
  info["email"] = truthy(email) ? strip_text(text_of(email)) : std::string();
  return info;
}

std::string fmt_vnd(const json& v) {
  std::optional<double> x;
  if (v.is_boolean() || v.is_number()) {
    x = number_value(v);
  } else if (v.is_string()) {
    x = float_from_text(v.get<std::string>());
  }
  if (!x || !std::isfinite(*x)) return text_of(v);
  double r = round_half_even(*x);
  // Locale-free and exact for every whole double, however large.
  char buf[400];
  // The largest finite double has 309 digits before the point, so with a sign it fits the buffer
  // and the conversion cannot run out of room.
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed, 0);
  std::string digits(buf, res.ptr);
  std::string sign;
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  // A value such as -0.4 rounds to negative zero, which prints as "-0"; the sign is dropped.
  if (digits == "0") sign.clear();
  std::string out = sign;
  for (std::size_t k = 0; k < digits.size(); ++k) {
    // A dot goes in where the digits still to come form full groups of three: in "10750" that is
    // before the 7, giving "10.750". The k > 0 test keeps "750" from starting with a dot.
    if (k > 0 && (digits.size() - k) % 3 == 0) out += '.';
    out += digits[k];
  }
  return out + "\u0111";
}

}  // namespace vemto

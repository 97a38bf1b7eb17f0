#include "wallet/topup_amount.h"

#include <charconv>
#include <string>

namespace vemto {
namespace {

const char* const kBadAmount = "Số tiền không hợp lệ.";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Text ending in a decimal part ("100.000,50", "10.5 đ"): dropping the separator would
// order a hundred or ten times the amount meant, so such text is refused. Groups of three
// digits after a separator stay thousands.
bool ends_in_decimal_part(const std::string& text) {
  std::size_t end = text.size();
  // An optional currency word or sign (and blanks) after the number.
  while (end > 0 && !is_digit(text[end - 1]) && text[end - 1] != '.' && text[end - 1] != ',') --end;
  std::size_t digits = 0;
  while (end > 0 && is_digit(text[end - 1])) {
    --end;
    ++digits;
  }
  return end > 0 && (text[end - 1] == '.' || text[end - 1] == ',') && (digits == 1 || digits == 2);
}

}  // namespace

TopupAmount read_topup_amount(const json& raw) {
  const std::string text = text_of(raw);
  TopupAmount a;
  a.error = kBadAmount;
  if (ends_in_decimal_part(text)) return a;
  std::string digits;
  for (char c : text)
    if (is_digit(c)) digits += c;
  if (digits.empty()) return a;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return a;  // beyond 64 bits
  if (n < 10000) {
    a.error = "Số tiền nạp tối thiểu là 10.000đ.";
    return a;
  }
  a.value = n;
  return a;
}

}  // namespace vemto

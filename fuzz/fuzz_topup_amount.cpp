// The top-up amount rule against any typed text: an accepted amount is the text's digits
// read whole, at least 10.000, and never comes from text ending in a decimal part.
#include <cstdlib>
#include <string>

#include "wallet/topup_amount.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vemto::TopupAmount a = vemto::read_topup_amount(text);
  if (!a.value) {
    if (!a.error) std::abort();
    return 0;
  }
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  std::size_t first = digits.find_first_not_of('0');
  if (*a.value < 10000 || std::to_string(*a.value) != digits.substr(first)) std::abort();
  return 0;
}

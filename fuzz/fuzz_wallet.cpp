// The wallet answer and money readers against any JSON answer: they never throw, and
// what they find is a number the money writer can write.
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "core/json.h"
#include "core/money.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vemto::json d = vemto::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (d.is_discarded()) return 0;
  std::optional<double> bal = vemto::parse_balance(d);
  vemto::json info = vemto::parse_wallet_info(d);
  if (!info.is_object() || info.size() != 4 || !info["email"].is_string()) std::abort();
  if (bal) (void)vemto::fmt_vnd(*bal);
  (void)vemto::fmt_vnd(d);
  (void)vemto::num(d);
  if (d.is_object())
    for (auto& [k, v] : d.items()) (void)vemto::fmt_vnd(v);
  return 0;
}

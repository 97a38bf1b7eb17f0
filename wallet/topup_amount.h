// The amount of a top-up order as the user typed it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/json.h"

namespace vemto {

struct TopupAmount {
  std::optional<std::int64_t> value;  // nullopt: refused with `error`
  const char* error = nullptr;
};

// Whole dong from the amount field's value: every digit of its text form, in order
// ("100.000đ" is 100000). Refused: no digits, a text that ends in a decimal part
// ("100000.00", "100.000,50"), a number beyond 64 bits, or less than 10.000đ.
TopupAmount read_topup_amount(const json& raw);

}  // namespace vemto

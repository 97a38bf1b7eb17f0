// Wallet amounts in Vietnamese dong: reading the service's tolerant wallet answers and
// writing amounts for the user. Nothing here fails: unreadable input gives null.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace vemto {

// Keys under which a balance is looked for, in this order.
inline constexpr std::array<std::string_view, 15> _BAL_KEYS = {
    "availableVnd", "available_vnd", "available_balance", "availableBalance", "balanceVnd",
    "balance_vnd",  "balance",       "wallet_balance",    "walletBalance",    "available",
    "credit",       "credits",       "remaining",         "amount",           "vnd"};

// One value as an amount: numbers as they are, texts such as "1.234.567đ" or
// "50 000 đ" read with their separators dropped; booleans and everything else give null.
std::optional<double> num(const json& x);

// The first balance found in an answer: a number or text directly, else the balance
// keys in order (an object under one is searched whole first), else the nested
// containers wallet, data, result, user, account. Nesting past 32 levels gives null.
std::optional<double> parse_balance(const json& d);

// WalletInfo: {"available", "balance", "spent"} (finite floats or null: an amount that
// reads as infinite or NaN is null) and "email" (trimmed text, "" when absent), in this
// order.
json parse_wallet_info(const json& d);

// "10.750đ": rounded halves to even, "." between thousands. A value that is not a
// finite number (or a text holding one) comes back as its own text form.
std::string fmt_vnd(const json& v);

}  // namespace vemto

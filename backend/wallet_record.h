// The wallet record the page shows (StudioBackend::wallet) before any balance is known.
#pragma once

#include <string>

#include "core/json.h"

namespace vemto {

// No amounts yet, never updated; `error` says why when a read has failed.
inline json empty_wallet_record(const std::string& email, const std::string& error) {
  return json{{"available", nullptr}, {"balance", nullptr}, {"spent", nullptr},
              {"email", email},       {"updated", ""},      {"error", error}};
}

}  // namespace vemto

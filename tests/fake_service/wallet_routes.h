// The fake service's wallet and top-up endpoints (wallet_routes.cpp): helpers for tests
// that arrange a wallet, an account and the orders' answers.
#pragma once

#include <string>

#include "core/json.h"

namespace vemto::fake {

class FakeService;

// The account the login accepts and the e-mail the wallet names.
inline const std::string kFakeEmail = "user@example.com";
inline const std::string kFakePassword = "mật-khẩu đúng";
inline const std::string kFakeSession = "sess-7f3a";

// The wallet answer's amounts: availableVnd (and balanceVnd), spentVnd.
void set_wallet(FakeService& svc, double available, double spent = 0);
// Raises the available balance, as a transfer arriving would.
void raise_wallet(FakeService& svc, double by);
double wallet_available(FakeService& svc);

// Whether a good login sets the site cookie (it does by default).
void set_login_sets_cookie(FakeService& svc, bool sets);

// The answer body of an accepted order. By default: an order for the amount asked for,
// with payos and bank details and a relative qrUrl.
void set_order_answer(FakeService& svc, const vemto::json& body);

// The bytes the QR image endpoint answers.
const std::string& fake_qr_png();

}  // namespace vemto::fake

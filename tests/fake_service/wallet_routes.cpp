// The wallet and top-up endpoints:
//   GET  /api/wallet          the wallet of the caller's key ({"wallet": {...}, "email"})
//   GET  /v1/models           the key test; 401 without a bearer key
//   POST /api/orders          a top-up order; 401 without the site cookie
//   POST /api/auth/login      the site login; sets "vemto_session" (unless told not to)
//   GET  /api/orders/qr/...   the order's QR image (a PNG)
//   GET  /dashboard/topup     the site's top-up page
// The standalone program moves the wallet with
//   POST /__fake/wallet       {"available", "spent"} or {"raise": amount}
//   POST /__fake/login_cookie {"sets": bool}
//   POST /__fake/order        the accepted order's answer body
#include "tests/fake_service/wallet_routes.h"

#include "tests/fake_service/fake_routes.h"
#include "tests/fake_service/fake_service.h"

namespace vemto::fake {
namespace {

// Creates the wallet on first use, so readers and raise_wallet can count on both amounts being
// there. The reference points into the shared state: use it only inside the with_state callback
// that supplied the state.
vemto::json& wallet_of(vemto::json& s) {
  if (!s.contains("wallet")) s["wallet"] = {{"available", 150000.0}, {"spent", 25000.0}};
  return s["wallet"];
}

// "Bearer " is 7 characters long, so a longer header carries at least one character of key. The
// key itself is not compared with anything, and the scheme must be spelled exactly so.
bool has_bearer(const FakeRequest& req) {
  auto h = req.header("Authorization");
  return h && h->rfind("Bearer ", 0) == 0 && h->size() > 7;
}

// Only the amount varies; the code is the same for each order. The payos details inside the order
// and the outer bank block hold different accounts, so a test can tell which of them was shown.
// The relative qrUrl leads to the QR route below.
vemto::json default_order(std::int64_t amount) {
  return {{"ok", true},
          {"order",
           {{"code", "VT1001"},
            {"amount_vnd", amount},
            {"transfer_content", "VT1001 NAP"},
            {"qrUrl", "/api/orders/qr/VT1001.png"},
            {"payos",
             {{"description", "NAPVT1001"},
              {"bankId", "970422"},
              {"account", "0123456789"},
              {"holder", "CONG TY VEMTO"}}}}},
          {"bank", {{"bankId", "970436"}, {"account", "999"}, {"holder", "BANK HOLDER"}}},
          {"instructions", "Chuyển khoản đúng nội dung."}};
}

}  // namespace

// The lengths are spelled out because the second piece starts with a zero byte and would otherwise
// become an empty string. The 8 + 8 + 10 = 26 bytes are a PNG signature, the start of a header
// chunk and filler, so they serve for comparing, not for decoding. The last two bytes are not
// valid UTF-8, which shows up handling of the image as text.
const std::string& fake_qr_png() {
  static const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) +
                                 std::string("\0\0\0\rIHDR", 8) +
                                 std::string("fake-qr-\xff\xfe", 10);
  return png;
}

void set_wallet(FakeService& svc, double available, double spent) {
  svc.with_state([&](vemto::json& s) {
    s["wallet"] = {{"available", available}, {"spent", spent}};
  });
}

// Starts from the default wallet when none was set: raising by 50000 first gives 200000. The spent
// amount stays as it was.
void raise_wallet(FakeService& svc, double by) {
  svc.with_state([&](vemto::json& s) {
    auto& w = wallet_of(s);
    w["available"] = w["available"].get<double>() + by;
  });
}

double wallet_available(FakeService& svc) {
  double v = 0;
  svc.with_state([&](vemto::json& s) { v = wallet_of(s)["available"].get<double>(); });
  return v;
}

void set_login_sets_cookie(FakeService& svc, bool sets) {
  svc.with_state([&](vemto::json& s) { s["login_sets_cookie"] = sets; });
}

// A null body brings the default order back, since the order route treats null as nothing
// scripted.
void set_order_answer(FakeService& svc, const vemto::json& body) {
  svc.with_state([&](vemto::json& s) { s["order_answer"] = body; });
}

void install_wallet_routes(FakeService& svc) {
  svc.route("GET", "/api/wallet", [&svc](const FakeRequest& req) {
    if (!has_bearer(req)) return FakeReply::error(401, "Missing API key", "unauthorized");
    vemto::json w;
    // Copied out inside the callback, so the reply is built without touching the shared state.
    svc.with_state([&](vemto::json& s) { w = wallet_of(s); });
    return FakeReply::json(200, {{"ok", true},
                                 {"availableVnd", w["available"]},
                                 {"balanceVnd", w["available"]},
                                 {"spentVnd", w["spent"]},
                                 {"email", kFakeEmail}});
  });
  svc.route("GET", "/v1/models", [](const FakeRequest& req) {
    if (!has_bearer(req)) return FakeReply::error(401, "Invalid API key", "invalid_api_key");
    return FakeReply::json(200, {{"object", "list"}, {"data", vemto::json::array()}});
  });
  svc.route("POST", "/api/auth/login", [&svc](const FakeRequest& req) {
    const auto body = req.json_body();
    if (!body.is_object() || body.value("email", "") != kFakeEmail ||
        body.value("password", "") != kFakePassword)
      return FakeReply::error(401, "Sai email hoặc mật khẩu", "invalid_credentials");
    bool sets = true;
    svc.with_state([&](vemto::json& s) { sets = s.value("login_sets_cookie", true); });
    FakeReply r = FakeReply::json(200, {{"ok", true}, {"email", kFakeEmail}});
    // Without the cookie the login still answers 200, so the caller sees a success and then gets
    // 401 when it orders. The cookie's value is the fixed one that the order route compares.
    if (sets)
      r.headers.emplace_back("Set-Cookie", "vemto_session=" + kFakeSession + "; Path=/; HttpOnly");
    return r;
  });
  svc.route("POST", "/api/orders", [&svc](const FakeRequest& req) {
    // The session is checked before the body, so a bad amount without a session gets 401, not 400.
    auto c = req.cookies.find("vemto_session");
    if (c == req.cookies.end() || c->second != kFakeSession)
      return FakeReply::error(401, "Chưa đăng nhập", "unauthorized");
    const auto body = req.json_body();
    // 50000 passes, while 50000.0 and "50000" are refused. The check also holds when a scripted
    // answer will ignore the amount.
    if (!body.is_object() || !body.contains("amount") || !body["amount"].is_number_integer())
      return FakeReply::error(400, "amount must be an integer", "bad_amount");
    vemto::json answer;
    svc.with_state([&](vemto::json& s) {
      if (s.contains("order_answer")) answer = s["order_answer"];
    });
    if (answer.is_null()) answer = default_order(body["amount"].get<std::int64_t>());
    return FakeReply::json(200, answer);
  });
  // Whatever name follows the prefix, the answer is the same bytes.
  svc.route(
      "GET", "/api/orders/qr/",
      [](const FakeRequest&) {
        FakeReply r;
        r.status = 200;
        r.headers = {{"Content-Type", "image/png"}};
        r.body = fake_qr_png();
        return r;
      },
      true);
  svc.route("GET", "/dashboard/topup", [](const FakeRequest&) {
    return FakeReply::text(200,
                           "<!doctype html><html><head><meta charset=\"utf-8\"><title>Nạp tiền"
                           "</title></head><body><h1>Nạp tiền vào ví</h1></body></html>",
                           "text/html; charset=utf-8");
  });

  svc.route("POST", "/__fake/wallet", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    if (!j.is_object()) return FakeReply::error(400, "need a map", "bad_control");
    // A numeric "raise" wins, and "available" and "spent" are then ignored. Otherwise the whole
    // wallet is replaced and a missing amount becomes 0: {"available": 5000} also resets spent to
    // 0.
    if (j.contains("raise") && j["raise"].is_number()) {
      raise_wallet(svc, j["raise"].get<double>());
    } else {
      set_wallet(svc, j.value("available", 0.0), j.value("spent", 0.0));
    }
    // Read back after the change, so the answer carries the new balance.
    return FakeReply::json(200, {{"ok", true}, {"available", wallet_available(svc)}});
  });
  svc.route("POST", "/__fake/login_cookie", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    // A body that is not an object, or one without "sets", turns the cookie back on.
    set_login_sets_cookie(svc, j.is_object() ? j.value("sets", true) : true);
    return FakeReply::json(200, {{"ok", true}});
  });
  svc.route("POST", "/__fake/order", [&svc](const FakeRequest& req) {
    const auto j = req.json_body();
    // Other JSON types are accepted as they are, so a test can script an answer that is not an
    // object.
    if (j.is_discarded()) return FakeReply::error(400, "the order must be JSON", "bad_control");
    set_order_answer(svc, j);
    return FakeReply::json(200, {{"ok", true}});
  });
}

}  // namespace vemto::fake

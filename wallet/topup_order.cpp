// A top-up order paid by bank transfer: the amount rule, the order, one site login when
// the site asks for it, the QR image as a data address, and the start of the watch.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/studio_backend.h"
#include "core/api_error.h"
#include "core/logo.h"
#include "core/money.h"
#include "core/url.h"
#include "platform/http_client.h"
#include "wallet/topup_amount.h"

namespace vemto {
namespace {

// The order and login answers are small records; a QR image is a few KiB.
constexpr std::size_t kMaxOrderBody = std::size_t{64} << 10;
constexpr std::size_t kMaxQrImageBody = std::size_t{2} << 20;

const char* const kNeedLogin =
    "Vui lòng nhập Email & Mật khẩu tài khoản Vemto (chỉ cần 1 lần để lưu phiên tạo QR).";

std::string plain_text(const json& v) {
  return v.is_null() ? std::string() : text_of(v);
}

// Overwrites a secret's bytes before its memory is given back.
void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// A key of a value that must be a map (a value that is not one fails the order).
const json& at_key(const json& m, const char* key) {
  static const json none;
  if (!m.is_object()) throw std::runtime_error("Câu trả lời của trang không đúng dạng.");
  auto it = m.find(key);
  return it == m.end() ? none : *it;
}

// A part of the answer that counts as missing becomes an empty map.
json part_or_empty(const json& m, const char* key) {
  const json& v = at_key(m, key);
  return truthy(v) ? v : json::object();
}

json first_present(std::initializer_list<json> values, json fallback) {
  for (const auto& v : values)
    if (truthy(v)) return v;
  return fallback;
}

// A bank detail: the gateway's when it gives one, else the answer's `bank`. `bank` is
// looked into only then, so its shape cannot fail an order the gateway describes.
json bank_detail(const json& payos, const json& bank, const char* key) {
  const json& own = at_key(payos, key);
  return truthy(own) ? own : first_present({at_key(bank, key)}, "");
}

bool fetchable(const std::string& url) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::string head = lower(url.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

HttpResponse must_answer(HttpResponse resp) {
  if (!resp.answered()) throw std::runtime_error(resp.error_message);
  return resp;
}

}  // namespace

json StudioBackend::create_topup_qr(const json& amount_arg, const json& email_arg,
                                    const json& password_arg) {
  TopupAmount amount = read_topup_amount(amount_arg);
  if (!amount.value) return json{{"ok", false}, {"error", amount.error}};
  const std::int64_t asked = *amount.value;

  std::string email = plain_text(email_arg);
  if (email.empty()) email = user_email.get();
  email = strip_text(email);
  std::string password = plain_text(password_arg);

  // Every request here is waited for by the page: each is bounded in size and in total
  // time. The order and the login are sent once and never follow a redirect (another
  // order, or the password handed to another address).
  auto bounded = [this](std::string method, std::string url, std::size_t max_body) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.connect_timeout = durations().wallet_connect_timeout;
    req.read_timeout = durations().wallet_read_timeout;
    req.total_timeout = durations().wallet_total_timeout;
    req.max_body = max_body;
    if (req.method != "GET") req.max_redirects = 0;
    return req;
  };
  auto send_order = [&] {
    HttpRequest req = bounded("POST", site + "/api/orders", kMaxOrderBody);
    req.json_body = json{{"amount", asked}};
    return must_answer(http->send(req));
  };

  json answer;
  try {
    HttpResponse order = send_order();
    if (order.status == 401) {
      if (email.empty() || password.empty()) {
        wipe(password);
        return json{{"ok", false}, {"need_login", true}, {"error", kNeedLogin}};
      }
      HttpRequest login = bounded("POST", site + "/api/auth/login", kMaxOrderBody);
      login.headers.add("Content-Type", "application/json");
      login.body =
          write_json(json{{"email", email}, {"password", password}}, JsonStyle::CompactAscii);
      HttpResponse resp = http->send(login);
      wipe(login.body);
      if (!resp.answered()) throw std::runtime_error(resp.error_message);
      // A redirect is a refused login: the password goes nowhere else.
      if (resp.status >= 300) {
        std::string why = without_secret(format_api_error(resp), password);
        wipe(password);
        return json{
            {"ok", false}, {"need_login", true}, {"error", with_quote("Đăng nhập thất bại", why)}};
      }
      std::string cookie = http->cookie_value(url_host(site), "vemto_session").value_or("");
      if (!cookie.empty()) {
        session_cookie.set(cookie);
        user_email.set(email);
        save_config();
      }
      order = send_order();
    }
    // A redirect is a refused order, like an error status.
    if (order.status >= 300) {
      std::string why = without_secret(format_api_error(order), password);
      wipe(password);
      return json{{"ok", false}, {"error", with_quote("Không tạo được đơn", why)}};
    }

    json body = parse_json(order.body);
    if (body.is_discarded())
      throw std::runtime_error("Câu trả lời của trang không phải JSON hợp lệ.");
    json o = part_or_empty(body, "order");
    json bank = part_or_empty(body, "bank");
    json payos = part_or_empty(o, "payos");

    json code = first_present({at_key(o, "code")}, "");
    json content =
        first_present({at_key(payos, "description"), at_key(o, "transfer_content")}, code);
    json bank_id = bank_detail(payos, bank, "bankId");
    json account = bank_detail(payos, bank, "account");
    json holder = bank_detail(payos, bank, "holder");

    const json& qr = at_key(o, "qrUrl");
    std::string qr_url = truthy(qr) ? text_of(qr) : std::string();
    if (!qr_url.empty() && qr_url[0] == '/') qr_url = site + qr_url;
    std::string qr_data_uri = qr_url;
    // Only web addresses are fetched; anything else is handed on as it stands.
    if (fetchable(qr_url)) {
      try {
        HttpResponse img = http->send(bounded("GET", qr_url, kMaxQrImageBody));
        if (img.ok()) {
          std::string type = img.headers.get("Content-Type");
          if (type.empty()) type = "image/png";
          qr_data_uri = "data:" + type + ";base64," + base64_encode(img.body);
        }
      } catch (...) {
        // The dialog shows the address instead.
      }
    }

    log("Đã tạo mã QR nạp tiền đơn " + text_of(code) + " (" + fmt_vnd(json(asked)) + ").", "info");
    _start_watch_topup();

    answer = json{{"ok", true},
                  {"code", code},
                  {"amount", first_present({at_key(o, "amount_vnd")}, asked)},
                  {"bank_id", bank_id},
                  {"account", account},
                  {"holder", holder},
                  {"content", content},
                  {"instructions", first_present({at_key(body, "instructions")}, "")},
                  {"qr_data_uri", qr_data_uri}};
  } catch (const std::exception& e) {
    std::string why = without_secret(e.what(), password);
    wipe(password);
    return json{{"ok", false}, {"error", why}};
  }
  wipe(password);
  return answer;
}

}  // namespace vemto

// The wallet read, the page's wallet refresh and the API-key check.
#include <exception>

#include "backend/backend_probe.h"
#include "backend/local_time.h"
#include "backend/studio_backend.h"
#include "backend/wallet_record.h"
#include "core/api_error.h"
#include "core/money.h"
#include "platform/http_client.h"

namespace vemto {
namespace {

// A wallet answer is a few hundred bytes; the model list of the key test a few KiB.
constexpr std::size_t kMaxWalletBody = std::size_t{64} << 10;
constexpr std::size_t kMaxModelListBody = std::size_t{1} << 20;

// A GET that a page call may wait for: bounded in size and in total time.
HttpResponse bounded_get(StudioBackend& b, const std::string& url, std::size_t max_body) {
  HttpRequest req;
  req.url = url;
  req.headers = b.headers();
  req.connect_timeout = b.durations().wallet_connect_timeout;
  req.read_timeout = b.durations().wallet_read_timeout;
  req.total_timeout = b.durations().wallet_total_timeout;
  req.max_body = max_body;
  return b.http->send(req);
}

void set_wallet_error(StudioBackend& b, const std::string& error) {
  // Changes only the error field, so the last known amounts stay in the record, unlike a full
  // replacement through wallet.set.
  b.wallet.update([&](json& w) { w["error"] = error; });
}

// Step 1 of both page calls: a key handed in replaces the stored one and is saved.
void take_key(StudioBackend& b, const json& key) {
  // Null means "keep the stored key". An empty string is not null, so it does replace the key.
  if (key.is_null()) return;
  b.api_key.set(strip_text(text_of(key)));
  b.save_config();
}

void start_catalogue_sync(StudioBackend& b) {
  // The thread holds a reference to the backend, which must therefore outlive the sync.
  b.start_background_thread([&b] { b.sync_media_models(); });
}

}  // namespace

// Returns the available amount, or null on every failure, with the reason left in the wallet
// record. The quiet flag silences this method's own log lines but not the record updates, which
// suits the repeated polls of the top-up watch.
json StudioBackend::fetch_wallet(bool quiet) {
  if (probe) probe->wallet_refresh(quiet);
  // A blank key ends here, before any request is sent.
  if (strip_text(api_key.get()).empty()) {
    wallet.set(empty_wallet_record("", "Chưa nhập API key"));
    return nullptr;
  }
  try {
    HttpResponse resp = bounded_get(*this, site + "/api/wallet", kMaxWalletBody);
    if (!resp.answered()) throw std::runtime_error(resp.error_message);
    json body = resp.parse_body();
    // A body that is not valid JSON becomes an empty object, so the code below always works on a
    // real value.
    if (body.is_discarded()) body = json::object();

    if (resp.status >= 400) {
      std::string message =
          truthy(body) ? format_api_error(body) : "HTTP " + std::to_string(resp.status);
      // An HTTP error replaces the whole record, whereas an unreadable balance or a failed
      // connection only sets its error text.
      wallet.set(empty_wallet_record("", message));
      if (!quiet)
        log("GET /api/wallet → HTTP " + std::to_string(resp.status) + ": " + message, "error");
      return nullptr;
    }

    json info = parse_wallet_info(body);
    if (info["available"].is_null()) {
      set_wallet_error(*this, "Không đọc được số dư");
      return nullptr;
    }
    // An answer without an email keeps the one learned earlier, and the record below uses
    // whichever is current.
    if (std::string e = info["email"].get<std::string>(); !e.empty()) user_email.set(e);
    const std::string email = user_email.get();
    // Written in one go, with an empty error that clears the message of an earlier failure.
    wallet.set(json{{"available", info["available"]},
                    {"balance", info["balance"]},
                    {"spent", info["spent"]},
                    {"email", email},
                    {"updated", local_now_text("%H:%M:%S")},
                    {"error", ""}});
    if (!quiet) {
      std::string line = "Ví (" + (email.empty() ? std::string("OK") : email) + "): Khả dụng " +
                         fmt_vnd(info["available"]);
      if (!info["spent"].is_null()) line += " · Đã dùng " + fmt_vnd(info["spent"]);
      log(line, "success");
    }
    return info["available"];
  } catch (const std::exception& e) {
    set_wallet_error(*this, "Lỗi kết nối");
    if (!quiet) log(std::string("Lỗi kiểm tra ví: ") + e.what(), "error");
    return nullptr;
  }
}

// The key must be stored before the read, since fetch_wallet checks the stored one. The catalogue
// sync starts even if the read fails, and "ok" reflects only whether a numeric balance came back.
json StudioBackend::check_wallet_now(const json& key) {
  take_key(*this, key);
  json available = fetch_wallet(false);
  start_catalogue_sync(*this);
  return json{{"ok", available.is_number()}, {"wallet", wallet.get()}};
}

// The verdict rests on the model list request alone: the result of fetch_wallet is ignored, so
// "ok" can be true while the returned wallet carries an error.
json StudioBackend::test_api_key(const json& key) {
  take_key(*this, key);
  if (strip_text(api_key.get()).empty())
    return json{{"ok", false}, {"error", "Vui lòng nhập API key trước."}};
  try {
    HttpResponse resp = bounded_get(*this, base + "/models", kMaxModelListBody);
    // Thrown so that a missing answer takes the same logged path as other exceptions below.
    if (!resp.answered()) throw std::runtime_error(resp.error_message);
    if (resp.status < 400) {
      log("GET /v1/models → HTTP 200 (API key hợp lệ)", "success");
      // Runs before the return so that the reply contains the refreshed wallet record.
      fetch_wallet(false);
      start_catalogue_sync(*this);
      return json{{"ok", true}, {"wallet", wallet.get()}};
    }
    std::string message = format_api_error(resp);
    log(with_quote("GET /v1/models → HTTP " + std::to_string(resp.status), message), "error");
    return json{{"ok", false}, {"error", message}};
  } catch (const std::exception& e) {
    // Failures inside the try become an ordinary reply with "ok" false instead of reaching the
    // caller as an exception.
    log(std::string("Lỗi kết nối khi kiểm tra key: ") + e.what(), "error");
    return json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace vemto

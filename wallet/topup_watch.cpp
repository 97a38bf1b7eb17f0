// The watch for an arriving top-up, the top-up window and opening addresses in the
// system's browser.
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "backend/studio_backend.h"
#include "core/constants.h"
#include "core/money.h"
#include "platform/process_starter.h"

namespace vemto {
namespace {

// Opens the top-up page, then waits for the money to show in the wallet. open_web_topup first
// starts this same executable as a separate window process and falls back to the system's browser;
// on either path it starts a background watch that polls fetch_wallet until the balance rises or
// time runs out. The atomic topup_watching ties the two sides together: _start_watch_topup claims
// it, and the watch releases it on ending.
const json kOk = json{{"ok", true}};

bool is_web_address(const std::string& url) {
  std::string head = url.substr(0, 8);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

void watch_topup(StudioBackend& b, json base) {
  // The destructor releases the flag on success, timeout and exception alike; if it stayed set, no
  // later watch could start.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag = false; }
  } clear{b.topup_watching};
  try {
    if (!base.is_number()) base = b.fetch_wallet(true);
    using Clock = std::chrono::system_clock;
    const auto deadline = Clock::now() + b.durations().topup_watch_length;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(b.durations().topup_watch_interval);
      json balance = b.fetch_wallet(true);
      // A failed read yields null and only costs one round; the loop tries again until the
      // deadline.
      if (!balance.is_number() || !base.is_number()) continue;
      const double now = balance.get<double>();
      const double before = base.get<double>();
      // Compares with the starting balance, not the previous poll: from 100000, a reading of
      // 100000.5 is ignored, while 150000 reports 50000 added.
      if (!(now > before + 0.5)) continue;
      const std::string added = fmt_vnd(json(now - before));
      const std::string total = fmt_vnd(balance);
      b.log("🎉 Nạp tiền thành công: +" + added + " · Số dư mới: " + total, "success");
      // JSON encoding turns both amounts into quoted script literals, and the && skips pages that
      // lack the handler.
      b.run_in_page("window.onTopupSuccess && window.onTopupSuccess(" +
                    write_json(json(added), JsonStyle::CompactAscii) + ", " +
                    write_json(json(total), JsonStyle::CompactAscii) + ")");
      return;
    }
  } catch (...) {
    // A failing watch just ends; the user still sees the balance on the next refresh.
  }
}

}  // namespace

void StudioBackend::_start_watch_topup() {
  bool idle = false;
  // Only the caller that flips false to true starts a watch; others return at once.
  if (!topup_watching.compare_exchange_strong(idle, true)) return;
  json start = wallet.get()["available"];
  try {
    start_background_thread([this, start] { watch_topup(*this, start); });
  } catch (...) {
    // No thread started, so no ClearFlag will reset this.
    topup_watching = false;
    throw;
  }
}

std::string StudioBackend::topup_store_dir() const {
  return WEBVIEW_STORE + "-topup";
}

json StudioBackend::open_web_topup() {
  const std::string url = site + "/dashboard/topup";
  auto starter = process_starter();
  try {
    // Held across the check and the launch, so two calls cannot both open a window.
    std::lock_guard<std::mutex> g(topup_window_guard);
    if (auto running = topup_proc.get(); running && !running->has_ended()) return kOk;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    StartResult started = starter->start({self, "--webview", url, topup_store_dir()});
    if (!started.ok()) throw std::runtime_error(started.error);
    topup_proc.set(started.child);
  } catch (const std::exception&) {
    // An empty string means success; an error here throws before any watch is started.
    if (std::string err = starter->open_default(url); !err.empty()) throw std::runtime_error(err);
  }
  _start_watch_topup();
  return kOk;
}

json StudioBackend::open_external(const json& url) {
  const std::string address = text_of(url);
  // Anything but a web address could be a local program or file for the opener.
  if (!is_web_address(address))
    return json{{"ok", false}, {"error", "Chỉ mở được địa chỉ http hoặc https."}};
  if (std::string err = process_starter()->open_default(address); !err.empty())
    throw std::runtime_error(err);
  return kOk;
}

}  // namespace vemto

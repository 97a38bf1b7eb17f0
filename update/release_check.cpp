// The release check: fetch the published record, compare versions, store UpdateInfo.
#include "update/release_check.h"

#include <chrono>
#include <stdexcept>

#include "backend/studio_backend.h"
#include "core/constants.h"
#include "core/version.h"
#include "platform/http_client.h"
#include "platform/process_starter.h"

namespace vemto {
namespace {

// The release record is well under a KiB.
constexpr std::size_t kMaxReleaseRecordBody = std::size_t{64} << 10;

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Stores a new UpdateInfo only after the whole record was read and understood; start_auto_update
// later works from what is stored. On failure the previous info stays and is returned with ok
// false. Quiet suppresses the "up to date" and error messages, but a found update is logged
// regardless.
json StudioBackend::check_for_updates(bool quiet) {
  try {
    HttpRequest req;
    req.url = version_url(site, unix_seconds_now());
    req.connect_timeout = durations().update_check_connect_timeout;
    req.read_timeout = durations().update_check_read_timeout;
    req.total_timeout = durations().update_check_total_timeout;
    req.max_body = kMaxReleaseRecordBody;
    HttpResponse resp = http->send(req);
    // No answer at all is thrown, so it shares the catch below with unreadable records.
    if (!resp.answered()) throw std::runtime_error(resp.error_message);
    if (resp.status >= 400) return json{{"ok", false}, {"update_info", update_info.get()}};

    json record = resp.parse_body();
    // A parse failure shows as a discarded value rather than an exception, so it has to be tested
    // before the value is used.
    if (record.is_discarded()) throw std::runtime_error("bản ghi phiên bản không phải JSON");
    if (!record.is_object())
      throw std::runtime_error("bản ghi phiên bản không phải một đối tượng JSON");

    auto starter = process_starter();
    // The platform decides whether the release may be forced: where it cannot be installed, a
    // newer version is still announced, but not as mandatory.
    json info = make_update_info(record, APP_VERSION, platform_can_install(starter->platform()));
    update_info.set(info);
    if (info["available"].get<bool>()) {
      // Mandatory only where the release can be installed from here.
      const std::string latest = info["latest_version"].get<std::string>();
      log(info["forced"].get<bool>()
              ? "Phát hiện bản cập nhật mới v" + latest + " (" + "BẮT BUỘC" + ")."
              : "Phát hiện bản cập nhật mới v" + latest + ".",
          "warning");
    } else if (!quiet) {
      log("Đang sử dụng phiên bản mới nhất v" + APP_VERSION + ".", "success");
    }
    return json{{"ok", true}, {"update_info", info}};
  } catch (const std::exception& e) {
    if (!quiet) log(std::string("Lỗi kiểm tra cập nhật: ") + e.what(), "error");
    return json{{"ok", false}, {"update_info", update_info.get()}};
  }
}

// A check the user asked for, so it reports its outcome even when nothing is new.
json StudioBackend::check_update_manual() {
  return check_for_updates(false);
}

}  // namespace vemto

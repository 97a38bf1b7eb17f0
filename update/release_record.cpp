// The release record read into UpdateInfo, apart from the network call.
#include "core/version.h"
#include "update/release_check.h"

namespace vemto {
namespace {

json present_or(const json& record, const char* key, json fallback) {
  auto it = record.find(key);
  return it != record.end() ? *it : fallback;
}

json truthy_or(const json& record, const char* key, json fallback) {
  auto it = record.find(key);
  return it != record.end() && truthy(*it) ? *it : fallback;
}

}  // namespace

std::string version_url(const std::string& site, std::int64_t unix_seconds) {
  return site + "/downloads/vemto-studio/version.json?_t=" + std::to_string(unix_seconds);
}

std::string record_version_text(const json& record) {
  auto it = record.find("version");
  if (it == record.end() || !truthy(*it)) return "";
  return strip_text(text_of(*it));
}

bool platform_can_install(const std::string& platform) {
  return platform == "win32" || platform == "darwin";
}

json make_update_info(const json& record, const std::string& app_version, bool can_install) {
  const std::string latest = record_version_text(record);
  const bool newer = is_newer_version(latest, app_version);
  return json{
      {"available", newer},
      // Mandatory only where the studio can install the release itself; elsewhere a
      // forced dialog could never be closed, since no download there ever succeeds.
      {"forced", newer && can_install},
      {"current_version", app_version},
      {"latest_version", latest},
      {"title", present_or(record, "title", "Bản cập nhật Vemto Studio v" + latest)},
      {"changelog", truthy_or(record, "changelog", json::array())},
      {"downloads", truthy_or(record, "downloads", json::object())},
      {"pub_date", present_or(record, "pub_date", "")},
  };
}

}  // namespace vemto

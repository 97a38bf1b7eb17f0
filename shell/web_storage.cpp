#include "shell/web_storage.h"

namespace vemto {

namespace {

// How often the web process measures its memory against the pressure limits. Each
// measurement reads the process's whole smaps (some 25 ms of CPU over a 2,000-card
// gallery, more as it grows); WebKit's 30 s made that a good share of an idle studio's
// CPU, for a page whose memory changes only with the history.
constexpr double kMemoryPollSeconds = 120;

}  // namespace

WebKitWebContext* persistent_web_context(const std::string& dir) {
  const std::string data = dir + "/data";
  const std::string cache = dir + "/cache";
  const std::string cookies = dir + "/cookies.sqlite";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  // WebKit's own limits and thresholds, measured less often.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryPollSeconds);
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                      "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  // One page that never navigates, its media from a local server: the browser model's
  // larger memory cache held some 75 MiB more of the gallery's pictures. Not the
  // document-viewer model, which turns WebKit's memory cache off and with it the pruning
  // of decoded pictures not painted lately: every picture seen stayed decoded.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  return context;
}

}  // namespace vemto

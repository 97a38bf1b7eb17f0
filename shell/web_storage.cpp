#include "shell/web_storage.h"

namespace vemto {

WebKitWebContext* persistent_web_context(const std::string& dir) {
  const std::string data = dir + "/data";
  const std::string cache = dir + "/cache";
  const std::string cookies = dir + "/cookies.sqlite";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  return context;
}

}  // namespace vemto

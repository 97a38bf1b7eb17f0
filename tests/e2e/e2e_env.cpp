#include "tests/e2e/e2e_env.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vemto::e2e {

ScratchHome::ScratchHome() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vemto-e2e.XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root = pattern;
  home = root + "/home";
  config = root + "/config";
  data = root + "/data";
  cache = root + "/cache";
  for (const auto& d : {home, config, data, cache}) std::filesystem::create_directories(d);
}

std::map<std::string, std::string> ScratchHome::env(const std::string& site,
                                                    int inspector_port) const {
  return {
      {"HOME", home},
      {"XDG_CONFIG_HOME", config},
      {"XDG_DATA_HOME", data},
      {"XDG_CACHE_HOME", cache},
      {"VEMTO_SITE", site},
      {"VEMTO_API_KEY", ""},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port)},
      {"GTK_A11Y", "none"},
      {"NO_AT_BRIDGE", "1"},
  };
}

}  // namespace vemto::e2e

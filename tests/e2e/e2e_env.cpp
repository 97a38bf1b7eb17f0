/*
 * Prepares the surroundings of an end-to-end run: scratch folders, the environment that points the
 * program at them, and a restart under the wrapper script when no display is set.
 */
#include "tests/e2e/e2e_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace vemto::e2e {

ScratchHome::ScratchHome() : dir_(std::make_shared<vemto::testing::TempDir>("vemto-e2e")) {
  root = dir_->str();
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

int rerun_on_private_display(int argc, char** argv, const char* name) {
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as none, the same as an unset one.
  if (display && *display) return -1;
  // The wrapper receives this program's path and then its original arguments: a call of "t --x"
  // becomes script, t, --x and the closing null that execv requires.
  std::vector<char*> again{const_cast<char*>(E2E_RUN_SCRIPT), argv[0]};
  for (int i = 1; i < argc; ++i) again.push_back(argv[i]);
  again.push_back(nullptr);
  execv(E2E_RUN_SCRIPT, again.data());
  // A successful execv replaces the process, so this line is reached only on failure, with errno
  // still holding the reason.
  std::fprintf(stderr, "%s: cannot start %s: %s\n", name, E2E_RUN_SCRIPT, std::strerror(errno));
  return 2;
}

}  // namespace vemto::e2e

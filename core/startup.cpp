/*
 * Fills the shared settings of the program: the service addresses, the data folder with its file
 * paths, the program's own folders and the built-in catalogues. module_startup finds the folders
 * and hands them to startup_with_folders, which works in a fixed order: constants, data folder,
 * paths, migration, catalogues. The results land in shared variables instead of being returned, so
 * code that reads them has to run afterwards. The command-line and folder helpers only compute
 * values and leave those variables alone.
 */
#include "core/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "core/catalogues.h"
#include "core/constants.h"
#include "core/file_io.h"
#include "core/folders.h"

#ifndef VEMTO_SITE_DEFAULT
#define VEMTO_SITE_DEFAULT "https://vemto.example"
#endif

namespace vemto {

namespace {

// Paths are appended with their own leading "/", so "host//" has to become "host" or SITE + "/v1"
// would hold extra slashes. A text of slashes alone ends up empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void set_fixed_constants() {
  APP_NAME = "Vemto Video Studio";
  APP_VERSION = "2.5.0";
  // Set before the three addresses below, which copy its value at this moment.
  SITE = site_address();
  BASE = SITE + "/v1";
  WALLET_URL = SITE + "/api/wallet";
  TOPUP_URL = SITE + "/dashboard/topup";
  MAX_BODY_MB = 20;
  // The studio only ever runs as its built executable (the launcher), never as a module
  // loaded by an interpreter.
  FROZEN = true;
}

void set_paths(const std::string& app_dir) {
  APP_DIR = app_dir;
  CFG_FILE = APP_DIR + "/vemto_video_config.json";
  HIST_FILE = APP_DIR + "/vemto_video_jobs.json";
  IMG_HIST_FILE = APP_DIR + "/vemto_image_jobs.json";
  MODELS_CACHE_FILE = APP_DIR + "/vemto_models_cache.json";
  WEBVIEW_STORE = APP_DIR + "/webview";
  THUMB_CACHE_DIR = WEBVIEW_STORE + "/cache/thumbnails";
}

void build_catalogues() {
  RATIOS_STD();
  VIDEO_MODELS();
  DEFAULT_VIDEO_MODEL();
  IMAGE_MODELS();
  DEFAULT_IMAGE_MODEL();
}

}  // namespace

bool site_env_allowed() {
#ifdef VEMTO_ALLOW_SITE_ENV
  return true;
#else
  return false;
#endif
}

std::string site_address() {
  std::string site = VEMTO_SITE_DEFAULT;
#ifdef VEMTO_ALLOW_SITE_ENV
  // A variable that is set but empty counts as unset, so the built-in address stays.
  if (const char* env = std::getenv("VEMTO_SITE"); env != nullptr && *env != '\0') site = env;
#endif
  return strip_trailing_slashes(site);
}

std::optional<std::pair<std::string, std::string>> child_window_args(int argc,
                                                                     const char* const* argv) {
  // With argc 3 there is an address but no folder, which is accepted; with argc 2 the address is
  // missing, so it is a normal start.
  if (argc <= 2 || argv[1] == nullptr || std::string_view(argv[1]) != "--webview")
    return std::nullopt;
  std::string address = argv[2] != nullptr ? argv[2] : "";
  std::string storage = argc > 3 && argv[3] != nullptr ? argv[3] : "";
  return std::make_pair(std::move(address), std::move(storage));
}

std::string program_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The file name is only there for parent_path to remove, which leaves the current folder as the
  // answer.
  if (ec) exe = std::filesystem::current_path(ec) / "vemto-studio";
  return exe.parent_path().string();
}

std::string resource_dir(const std::string& script_dir) {
  std::error_code ec;
  // "/opt/x/bin" gives "/opt/x/share/vemto-studio". A trailing "/" on script_dir would make
  // parent_path drop only that slash and look inside bin.
  std::filesystem::path share =
      std::filesystem::path(script_dir).parent_path() / "share" / "vemto-studio";
  if (std::filesystem::is_directory(share, ec)) {
    return std::filesystem::weakly_canonical(share, ec).string();
  }
  return script_dir;
}

void startup_with_folders(const std::string& app_dir, const std::string& script_dir,
                          const std::string& res_dir) {
  set_fixed_constants();
  // Has to succeed before the migration, which takes this folder as its target.
  if (!make_private_folder(app_dir, false))
    throw std::filesystem::filesystem_error("data folder", app_dir,
                                            std::error_code(errno, std::generic_category()));
  set_paths(app_dir);
  SCRIPT_DIR = script_dir;
  RES_DIR = res_dir;
  migrate_data_files(SCRIPT_DIR, APP_DIR);
  build_catalogues();
}

void module_startup(int argc, char** argv) {
  // startup_with_folders assigns the same values again, for callers that enter there directly.
  set_fixed_constants();
  APP_DIR = _user_data_dir();
  const std::string script_dir = program_dir();
  startup_with_folders(APP_DIR, script_dir, resource_dir(script_dir));
}

}  // namespace vemto

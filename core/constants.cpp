#include "core/constants.h"

namespace vemto {

// Empty until module_startup() fixes them; constant-initialised, so no start-up code runs
// before main.
std::string APP_NAME;
std::string APP_VERSION;
std::string SITE;
std::string BASE;
std::string WALLET_URL;
std::string TOPUP_URL;
int MAX_BODY_MB = 0;
bool FROZEN = false;
std::string APP_DIR;
std::string SCRIPT_DIR;
std::string RES_DIR;
std::string CFG_FILE;
std::string HIST_FILE;
std::string IMG_HIST_FILE;
std::string MODELS_CACHE_FILE;
std::string WEBVIEW_STORE;
std::string THUMB_CACHE_DIR;

}  // namespace vemto

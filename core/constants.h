// Module constants, fixed once by module_startup() and read-only afterwards.
#pragma once

#include <string>

namespace vemto {

extern std::string APP_NAME;     // "Vemto Video Studio"
extern std::string APP_VERSION;  // "2.5.0"
extern std::string SITE;         // service root, no trailing "/"
extern std::string BASE;         // SITE + "/v1"
extern std::string WALLET_URL;   // SITE + "/api/wallet"
extern std::string TOPUP_URL;    // SITE + "/dashboard/topup"
extern int MAX_BODY_MB;          // 20
extern bool FROZEN;
extern std::string APP_DIR;
extern std::string SCRIPT_DIR;
extern std::string RES_DIR;
extern std::string CFG_FILE;
extern std::string HIST_FILE;
extern std::string IMG_HIST_FILE;
extern std::string MODELS_CACHE_FILE;
extern std::string WEBVIEW_STORE;
extern std::string THUMB_CACHE_DIR;  // the gallery's thumbnails, beside the web view's cache

// The studio page, joined from page/ at build time.
const std::string& studio_html();

}  // namespace vemto

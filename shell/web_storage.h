// Persistent web storage for a web view: site data, cache and cookies in one folder.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

namespace vemto {

// A web context whose data lives under dir ("data", "cache", cookies in SQLite in
// "cookies.sqlite"). Shared by the main window and the top-up window so both see the
// same site login. WebKit creates the subfolders when it first writes.
WebKitWebContext* persistent_web_context(const std::string& dir);

}  // namespace vemto

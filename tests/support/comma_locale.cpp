/*
 * Puts the process under one locale for the lifetime of an object and then puts things back. The
 * constructor takes the locale folder, looked up once per process, saves the current locale and
 * LOCPATH, switches both and tests the result by formatting a number. A failure at one of these
 * steps ends up as text in problem_ instead of an exception, so a caller has to ask active()
 * before relying on the comma.
 */
#include "support/comma_locale.h"

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace vemto::testing {
namespace {

constexpr const char* kName = "vi_VN.UTF-8";

std::string find_localedef() {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
    std::string p = std::string(dir) + "/localedef";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The folder the build made the locale in, or why there is none.
const std::string& locale_folder(std::string& problem) {
  static std::string folder, why;
  static std::once_flag once;
  std::call_once(once, [] {
    if (find_localedef().empty()) {
      why = "localedef is not installed";
      return;
    }
    const std::string dir = VEMTO_COMMA_LOCALE_DIR;
    std::error_code ec;
    if (std::filesystem::exists(dir + "/ready", ec)) {
      folder = dir;
      return;
    }
    std::ifstream in(dir + "/problem");
    // The first line of this file becomes the reason; if it cannot be read, why stays empty and
    // the general message below is used.
    std::getline(in, why);
    if (why.empty()) why = "the build made no locale in " + dir;
  });
  problem = why;
  return folder;
}

}  // namespace

bool CommaDecimalLocale::localedef_missing() {
  return find_localedef().empty();
}

CommaDecimalLocale::CommaDecimalLocale() {
  const std::string& folder = locale_folder(problem_);
  if (!problem_.empty()) return;
  // Copied at once, because a later setlocale() may overwrite the string it returned. A non-empty
  // copy also tells the destructor that LOCPATH may have changed, even when the switch itself was
  // refused.
  saved_locale_ = std::setlocale(LC_ALL, nullptr);
  if (const char* p = std::getenv("LOCPATH")) saved_locpath_ = p;
  ::setenv("LOCPATH", folder.c_str(), 1);
  if (!std::setlocale(LC_ALL, kName)) {
    problem_ = std::string("setlocale refused ") + kName;
    return;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.1f", 1.5);
  if (std::string(buf) != "1,5") problem_ = std::string("the locale writes 1.5 as ") + buf;
}

CommaDecimalLocale::~CommaDecimalLocale() {
  if (saved_locale_.empty()) return;
  std::setlocale(LC_ALL, saved_locale_.c_str());
  if (saved_locpath_)
    ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
  else
    ::unsetenv("LOCPATH");
}

}  // namespace vemto::testing

#include "support/comma_locale.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// Builds the locale once per test program; the folder, or why there is none.
const std::string& locale_folder(std::string& problem) {
  static std::string folder, why;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string tool = find_localedef();
    if (tool.empty()) {
      why = "localedef is not installed";
      return;
    }
    char tmpl[] = "/tmp/vemto_locale_XXXXXX";
    if (!::mkdtemp(tmpl)) {
      why = "no temporary folder for the locale";
      return;
    }
    const std::string dir = tmpl;
    const std::string out = dir + "/" + kName;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
      ::execl(tool.c_str(), "localedef", "-i", "vi_VN", "-f", "UTF-8", out.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
      why = "localedef could not be started";
      return;
    }
    // localedef answers 1 for warnings while still writing a usable locale.
    std::error_code ec;
    if (!std::filesystem::exists(out + "/LC_NUMERIC", ec)) {
      why = "localedef built no vi_VN.UTF-8 (exit status " +
            std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
            "; is the package \"locales\" installed?)";
      return;
    }
    folder = dir;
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

#include "support/temp_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vemto::testing {
namespace fs = std::filesystem;

fs::path temp_root() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? fs::path(dir) : fs::path("/tmp");
}

TempDir::TempDir(const std::string& prefix) : owner_(::getpid()) {
  std::string templ = (temp_root() / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(templ.data()))
    throw std::runtime_error("cannot make a temporary folder " + templ + ": " +
                             std::strerror(errno));
  path_ = templ;
}

TempDir::~TempDir() {
  // A forked child that ends through exit() must not take its parent's folder with it.
  if (::getpid() != owner_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (!ec) return;
  // Tests take permissions away to provoke errors; give them back, then try again.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(path_, walk); !walk && it != fs::end(it);
       it.increment(walk)) {
    std::error_code e;
    if (it->symlink_status(e).type() == fs::file_type::directory)
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e);
  }
  fs::remove_all(path_, ec);
  if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), ec.message().c_str());
}

}  // namespace vemto::testing

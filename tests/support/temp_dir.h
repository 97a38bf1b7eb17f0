// A fresh folder under $TMPDIR (/tmp when TMPDIR is unset or empty), removed with all its
// content when its owner ends, so a test run leaves nothing behind and honours TMPDIR.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vemto::testing {

// $TMPDIR, or /tmp when it is unset or empty.
std::filesystem::path temp_root();

class TempDir {
 public:
  // The folder is named `prefix` and six random characters; throws when it cannot be made.
  explicit TempDir(const std::string& prefix = "vemto-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder, or `name` inside it.
  std::string str(const std::string& name = "") const {
    return name.empty() ? path_.string() : (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

}  // namespace vemto::testing

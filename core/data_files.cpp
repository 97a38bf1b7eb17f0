#include "core/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "core/file_io.h"
#include "core/utf8.h"

namespace vemto {

LoadedJson read_json_file(const std::string& path) {
  LoadedJson r;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    r.state = errno == ENOENT || errno == ENOTDIR ? FileState::Missing : FileState::Unreadable;
    return r;
  }
  r.state = FileState::Unreadable;
  if (!S_ISREG(st.st_mode)) return r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r;
  std::string text;
  bool ok = read_all(fd, text);
  ::close(fd);
  if (!ok) return r;
  // The reader of the other data-file writers refuses a byte-order mark; so do we.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) return r;
  if (!valid_utf8(text)) return r;
  json v = parse_json(text);
  if (v.is_discarded()) return r;
  r.state = FileState::Ok;
  r.value = std::move(v);
  return r;
}

json load_json(const std::string& path, const json& default_value) {
  LoadedJson r = read_json_file(path);
  return r.state == FileState::Ok ? std::move(r.value) : default_value;
}

SaveResult save_json(const std::string& path, const json& data) {
  std::string text;
  try {
    text = write_json(data, JsonStyle::File);
  } catch (const std::exception& e) {
    return {e.what()};
  }
  // Write through a symbolic link rather than replacing it.
  std::string target = path;
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }

  // A file we may not write stays as it is, as an in-place write would fail too.
  if (::access(target.c_str(), F_OK) == 0 && ::access(target.c_str(), W_OK) != 0)
    return {std::strerror(errno)};

  std::string temp;
  int fd = create_temp_beside(target, temp);
  if (fd < 0) return {std::strerror(errno)};  // missing folder, no permission
  int err = 0;
  if (!write_all(fd, text.data(), text.size())) err = errno;
  struct stat st;
  if (!err && ::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
  if (!err && ::fsync(fd) != 0) err = errno;
  // Published while still open: the temporary's lock lasts until it has its final name.
  if (!err) err = publish_file(temp, target);
  if (err) ::unlink(temp.c_str());
  ::close(fd);  // after the fsync a close can lose nothing
  return {err ? std::strerror(err) : std::string()};
}

std::string set_aside_file(const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string base = path + ".unreadable-" + stamp;
  for (int n = 0; n < 100; ++n) {
    std::string dest = n == 0 ? base : base + "-" + std::to_string(n);
    // link() refuses an existing name, so an earlier copy is never replaced.
    if (::link(path.c_str(), dest.c_str()) == 0) {
      ::unlink(path.c_str());
      return dest;
    }
    if (errno != EEXIST) {
      struct stat st;
      if (::stat(dest.c_str(), &st) == 0) continue;
      if (::rename(path.c_str(), dest.c_str()) == 0) return dest;
      return "";
    }
  }
  return "";
}

}  // namespace vemto

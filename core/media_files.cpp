#include "core/media_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/media_request.h"

namespace vemto {
namespace {

bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

bool is_inside(const std::string& real, const std::string& real_dir) {
  if (real_dir.empty()) return false;
  const std::string prefix = real_dir.back() == '/' ? real_dir : real_dir + "/";
  return real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0;
}

bool is_servable(const std::string& path, const std::string& out_dir,
                 const MediaHistoryTest& history_names) {
  const std::string real = real_path_of(path);
  if (real.empty()) return false;
  if (!out_dir.empty() && is_inside(real, real_path_of(out_dir))) return true;
  return history_names && history_names(real);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when every '/'-separated component of `s` is a name: none empty, "." or "..".
bool plain_components(std::string_view s) {
  while (!s.empty()) {
    const std::size_t cut = s.find('/');
    const std::string_view part = s.substr(0, cut);
    if (part.empty() || part == "." || part == "..") return false;
    if (cut == std::string_view::npos) break;
    s.remove_prefix(cut + 1);
    if (s.empty()) return false;  // a trailing slash
  }
  return true;
}

// The folder text as the prefix of the paths inside it ("/a/b/"), when it is absolute and
// has no empty or dot component; empty text otherwise. Such a text is its own real path
// whenever none of its components is a link.
std::string plain_dir_prefix(std::string_view dir) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string_view::npos) return {};
  if (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (!plain_components(dir.substr(1))) return {};
  std::string prefix(dir);
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

bool starts_below(std::string_view path, std::string_view prefix) {
  return !prefix.empty() && path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix;
}

// True when the resolved `real` lies inside the folder `out_dir` names. A real path below
// the plain folder text passes through that text's components, none of them a link, so
// the text is its own real path and need not be resolved.
bool inside_out_dir(const std::string& real, const std::string& out_dir) {
  if (out_dir.empty()) return false;
  if (starts_below(real, plain_dir_prefix(out_dir))) return true;
  return is_inside(real, real_path_of(out_dir));
}

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the open

std::atomic<bool> no_openat2{false};

// Opens `path` only when none of its components is a link; -1 with errno otherwise
// (ELOOP for a link, ENOSYS where the kernel lacks the call).
int open_without_links(const char* path) {
  if (no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = kOpenFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  return static_cast<int>(fd);
}

// The real path of the file open as `fd`, which was opened as `path` and has status `st`;
// empty text when it cannot be told (the file was removed, or the name now leads
// elsewhere and the process cannot see its own descriptors).
std::string real_path_of_fd(int fd, const std::string& path, const struct stat& st) {
  if (st.st_nlink == 0) return {};  // removed since: the descriptor's name says "(deleted)"
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n > 0 && n < static_cast<ssize_t>(sizeof buf) && buf[0] == '/') return {buf, buf + n};
  std::string real = real_path_of(path);
  struct stat now {};
  if (real.empty() || ::stat(real.c_str(), &now) != 0 || !same_file(now, st)) return {};
  return real;
}

// Opens `path` (links followed) as the answer when it is a regular file. A path that
// names a regular file which cannot be opened is Unreadable, as an existing file that
// failed at the opening.
OpenedMedia open_regular(const std::string& path) {
  OpenedMedia m;
  if (path.empty() || has_nul(path)) return m;
  m.fd = ::open(path.c_str(), kOpenFlags);
  if (m.fd < 0) {
    if (is_existing_file(path)) m.outcome = OpenedMedia::Unreadable;
    return m;
  }
  if (::fstat(m.fd, &m.st) == 0 && S_ISREG(m.st.st_mode)) {
    m.outcome = OpenedMedia::Opened;
    return m;
  }
  ::close(m.fd);
  m.fd = -1;
  return m;
}

// The absolute path itself as the answer, when it is a servable file. NotFound sends the
// request on to the file of the same name in the output folder.
OpenedMedia open_named_path(const std::string& path, const std::string& out_dir,
                            const MediaHistoryTest& history_names) {
  OpenedMedia m;
  // Below a plain folder text, opened without following any link: the path is then its
  // own real path and lies inside the folder, which is the whole rule.
  if (const std::string prefix = plain_dir_prefix(out_dir);
      starts_below(path, prefix) &&
      plain_components(std::string_view(path).substr(prefix.size()))) {
    const int fd = open_without_links(path.c_str());
    if (fd >= 0) {
      if (::fstat(fd, &m.st) == 0 && S_ISREG(m.st.st_mode)) {
        m.fd = fd;
        m.outcome = OpenedMedia::Opened;
        return m;
      }
      ::close(fd);
      return m;  // not a regular file
    }
    if (errno == ENOENT || errno == ENOTDIR) return m;  // no such file, links or not
    // A link on the way, or no such call here: the general way below.
  }
  m = open_regular(path);
  if (m.outcome == OpenedMedia::Unreadable) {
    // Unreadable counts only for a servable file; any other goes on to the folder's.
    if (!is_servable(path, out_dir, history_names)) m.outcome = OpenedMedia::NotFound;
    return m;
  }
  if (m.outcome != OpenedMedia::Opened) return m;
  // What was opened is checked, not the name, which may lead elsewhere by now.
  const std::string real = real_path_of_fd(m.fd, path, m.st);
  if (!real.empty() && (inside_out_dir(real, out_dir) || (history_names && history_names(real))))
    return m;
  ::close(m.fd);
  return OpenedMedia{};
}

}  // namespace

std::string real_path_of(const std::string& path) {
  if (path.empty() || has_nul(path)) return {};
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

bool is_existing_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_real_path(const std::vector<std::string>& named, const std::string& real_path) {
  if (real_path.empty() || has_nul(real_path)) return false;
  // A path can resolve to `real_path` only when it names the same file: one status call
  // per entry spares resolving every entry of a long history, link by link.
  struct stat target {};
  const bool known = ::stat(real_path.c_str(), &target) == 0;
  for (const auto& p : named) {
    if (p.empty() || p.front() != '/' || has_nul(p)) continue;
    if (known) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) {
        if (!same_file(st, target)) continue;
      } else if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
        continue;  // nothing there to resolve
      }
    }
    if (real_path_of(p) == real_path) return true;
  }
  return false;
}

std::string media_candidate(const std::string& file_text, const std::string& out_dir, bool video,
                            const MediaHistoryTest& history_names) {
  if (has_nul(file_text)) return {};
  if (!file_text.empty() && file_text.front() == '/' && is_existing_file(file_text) &&
      (!video || ends_with_nocase(file_text, ".mp4")) &&
      is_servable(file_text, out_dir, history_names))
    return file_text;
  if (out_dir.empty() || has_nul(out_dir)) return {};
  const std::string name = file_text.substr(file_text.rfind('/') + 1);
  std::error_code ec;
  const auto dir = std::filesystem::absolute(out_dir, ec).lexically_normal();
  if (ec) return {};
  return (dir / name).string();
}

OpenedMedia open_media_file(std::string_view file_text, const std::string& out_dir, bool video,
                            const MediaHistoryTest& history_names) {
  if (file_text.find('\0') != std::string_view::npos) return {};
  if (!file_text.empty() && file_text.front() == '/' &&
      (!video || ends_with_nocase(file_text, ".mp4"))) {
    OpenedMedia m = open_named_path(std::string(file_text), out_dir, history_names);
    if (m.outcome != OpenedMedia::NotFound) return m;
  }
  if (out_dir.empty() || has_nul(out_dir)) return {};
  const std::string_view name = file_text.substr(file_text.rfind('/') + 1);
  // A plain folder text is its own lexical normal form.
  std::string dir = plain_dir_prefix(out_dir);
  if (dir.empty()) {
    std::error_code ec;
    const auto normal = std::filesystem::absolute(out_dir, ec).lexically_normal();
    if (ec) return {};
    return open_regular((normal / std::string(name)).string());
  }
  dir.append(name);
  return open_regular(dir);
}

}  // namespace vemto

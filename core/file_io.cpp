/*
 * Supplies the path, folder and descriptor helpers behind safe file replacement. A writer calls
 * create_temp_beside, fills the descriptor with write_all, flushes it, and calls publish_file
 * before closing it. The lock held on that descriptor is what remove_unheld_files tests, so a
 * sweep can run beside live writers. The temporary sits in the target's own folder because a
 * rename cannot cross file systems. The state shared between threads is the folder-flush observer,
 * guarded by a mutex.
 */
#include "core/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

namespace vemto {

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  // A bare name gives "." so that the result can be opened or joined as a folder.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower_extension(const std::string& path) {
  const std::string name = name_of(path);
  // Skips the leading dots, so ".profile" has its only dot before `start` and yields "", while
  // ".a.TXT" yields ".txt".
  std::size_t start = name.find_first_not_of('.');
  if (start == std::string::npos) return "";
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || (!name.empty() && name[0] == '/')) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool make_folder(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories answers false for a folder that already exists, so its return value is
  // ignored and the outcome is checked instead.
  return !ec && is_dir(dir);
}

bool make_private_folder(const std::string& dir, bool tighten) {
  // With a trailing slash, folder_of("a/b/") would return "a/b", and the private folder itself
  // would be created as a parent with the usual mode.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string parent = folder_of(path);
  if (parent != "." && parent != path && !make_folder(parent)) return false;
  // The umask can take bits away from mkdir's mode; the chmod sets exactly 0700.
  if (::mkdir(path.c_str(), 0700) == 0) return ::chmod(path.c_str(), 0700) == 0;
  if (errno != EEXIST) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  // Keeps the owner's bits as they are: 0755 becomes 0700 and 0550 becomes 0500.
  if (tighten && (st.st_mode & 077) != 0) return ::chmod(path.c_str(), st.st_mode & 0700) == 0;
  return true;
}

// Appends to `out` without clearing it, and after an error leaves there what was read so far.
bool read_all(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool read_whole_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = read_all(fd, out);
  ::close(fd);
  return ok;
}

bool write_all(int fd, const char* p, std::size_t n) {
  // One write may take only part of the data, so the pointer and the remaining count advance by
  // what was accepted.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The flock belongs to the open file, not to the process: it ends when the last descriptor for
// that opening is closed. Without `wait`, a lock held elsewhere fails at once with EWOULDBLOCK.
int lock_exclusive(int fd, bool wait) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (r != 0 && errno == EINTR);
  return r;
}

namespace {

// create_temp_beside spells this mark out in its own literal. The two must stay equal, or the
// sweep no longer recognises leftovers.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::size_t kTempDigits = 16;

}  // namespace

int create_temp_beside(const std::string& target, std::string& temp_path) {
  // One generator per thread, so concurrent saves need no lock around it.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string base = folder_of(target) + "/." + name_of(target) + ".tmp-";
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[kTempDigits + 1];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    temp_path = base + suffix;
    // O_EXCL makes an existing name fail with EEXIST instead of opening another writer's file; the
    // loop then draws a new suffix.
    int fd = ::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // Between the creation and the lock a sweep may have taken the file for a leftover
    // and removed it: then a new one is made.
    struct stat st {};
    // A link count of zero means the name was removed while this call waited for the lock; data
    // written to that file could never be published.
    if (lock_exclusive(fd, true) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

bool is_temp_file_name(const std::string& name) {
  // "." + a non-empty name + ".tmp-" + 16 lower-case hexadecimal digits.
  if (name.size() < 2 + kTempMark.size() + kTempDigits || name[0] != '.') return false;
  // The mark is located from the end, since the target's name may contain ".tmp-" itself. The
  // shortest match, ".a.tmp-" plus 16 digits, has 23 characters and its mark at index 2.
  const std::size_t mark = name.size() - kTempDigits - kTempMark.size();
  if (std::string_view(name).substr(mark, kTempMark.size()) != kTempMark) return false;
  for (std::size_t i = mark + kTempMark.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::size_t remove_unheld_files(const std::string& dir, bool (*matches)(const std::string&)) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  const int dfd = ::dirfd(d);
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!matches(name)) continue;
    // O_NOFOLLOW refuses symbolic links, and O_NONBLOCK keeps the open from hanging on a named
    // pipe that has no writer.
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {
    }, named{};
    // The lock is taken on what was opened; the name must still be that file when it goes.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && lock_exclusive(fd, false) == 0 &&
        ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
        ::unlinkat(dfd, name.c_str(), 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

std::size_t remove_stale_temp_files(const std::string& dir) {
  return remove_unheld_files(dir, is_temp_file_name);
}

// Reads from the current offset of `in`, and leaves both descriptors open for the caller to close.
bool copy_file_data(int in, const struct stat& st, int out) {
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!write_all(out, buf.data(), static_cast<std::size_t>(n))) return false;
  }
  // The mode is set after the data because a write can clear the set-user-ID and set-group-ID
  // bits. The mask drops the file type: 0100644 becomes 0644.
  if (::fchmod(out, st.st_mode & 07777) != 0 || ::fsync(out) != 0) return false;
  // Times last: every write before this would move the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(out, times) == 0;
}

namespace {
std::mutex sync_observer_guard;
std::function<void(const std::string&)> sync_observer;
}  // namespace

void set_folder_sync_observer(std::function<void(const std::string& folder)> observer) {
  std::lock_guard<std::mutex> g(sync_observer_guard);
  sync_observer = std::move(observer);
}

void sync_folder(const std::string& folder) {
  {
    // The observer runs with the mutex held, so it must not call sync_folder or
    // set_folder_sync_observer itself.
    std::lock_guard<std::mutex> g(sync_observer_guard);
    if (sync_observer) sync_observer(folder);
  }
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

int publish_file(const std::string& temp, const std::string& target, bool replace) {
  if (replace) {
    // rename swaps the name in one step, so a reader opening `target` finds either the old file or
    // the new one, whole.
    if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
  } else if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // File systems without the no-replace rename: a new link fails just the same when
    // the name is taken.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // Until the unlink below, the file has both names; a taken `target` gives EEXIST and `temp`
    // stays.
    if (::link(temp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
  }
  // Comes after the name change, because the flush has to cover the new folder entry. Its errors
  // do not alter the answer.
  sync_folder(folder_of(target));
  return 0;
}

}  // namespace vemto

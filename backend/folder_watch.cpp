#include "backend/folder_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vemto {
namespace {

// Everything that can change what a listing or a stat of the folder's files answers.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// Past this many folders a list is simply enriched afresh each time: the user's watch
// limit is shared with every other program.
constexpr std::size_t kMostFolders = 512;

// The folder holding `p`, textually; "" when there is none above it.
std::string parent_of(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/" || p == "." || p.empty()) return "";
  const auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool dir_identity(const std::string& path, std::uint64_t& dev, std::uint64_t& ino) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  dev = static_cast<std::uint64_t>(st.st_dev);
  ino = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::open_locked() {
  if (fd_ >= 0) return true;
  if (failed_) return false;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) failed_ = true;
  return fd_ >= 0;
}

void FolderWatch::drain_locked() {
  alignas(inotify_event) char buf[16384];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if (ev->mask & IN_IGNORED) {
        // The kernel dropped the watch (its folder went away): forget every path to it.
        for (auto it = by_path_.begin(); it != by_path_.end();)
          it = it->second.wd == ev->wd ? by_path_.erase(it) : std::next(it);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (any) ++changes_;
}

std::uint64_t FolderWatch::changes() {
  std::lock_guard<std::mutex> g(m_);
  // Without inotify every call is a change, so nothing is ever taken as unchanged.
  if (!open_locked()) return ++changes_;
  drain_locked();
  return changes_;
}

std::string FolderWatch::add_locked(const std::string& folder, int owner, bool& fresh) {
  for (std::string p = folder; !p.empty(); p = parent_of(p)) {
    const int wd = ::inotify_add_watch(fd_, p.c_str(), kMask);
    if (wd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) return "";
      continue;  // not there (yet): its parent sees it appear
    }
    Watched w;
    w.wd = wd;
    if (!dir_identity(p, w.dev, w.ino)) return "";
    auto it = by_path_.find(p);
    if (it == by_path_.end() || it->second.wd != wd || it->second.dev != w.dev ||
        it->second.ino != w.ino) {
      if (it != by_path_.end()) w.owners = it->second.owners;
      it = by_path_.insert_or_assign(p, std::move(w)).first;
      fresh = true;
    }
    if (it->second.owners.insert(owner).second) fresh = true;
    return p;
  }
  return "";
}

void FolderWatch::release_locked(const std::string& path, int owner) {
  auto it = by_path_.find(path);
  if (it == by_path_.end()) return;
  it->second.owners.erase(owner);
  if (!it->second.owners.empty()) return;
  const int wd = it->second.wd;
  by_path_.erase(it);
  for (const auto& [p, w] : by_path_)
    if (w.wd == wd) return;  // another path leads to the same folder
  ::inotify_rm_watch(fd_, wd);
}

bool FolderWatch::watch(int owner, const std::set<std::string>& folders) {
  std::lock_guard<std::mutex> g(m_);
  if (!open_locked()) return false;
  if (folders.size() > kMostFolders) {
    for (const auto& p : held_[owner]) release_locked(p, owner);
    held_.erase(owner);
    return false;
  }
  bool covered = true;
  std::set<std::string> now;
  for (const auto& f : folders) {
    bool fresh = false;
    const std::string landed = add_locked(f, owner, fresh);
    if (landed.empty() || fresh) covered = false;
    if (!landed.empty()) now.insert(landed);
  }
  for (const auto& p : held_[owner])
    if (!now.count(p)) release_locked(p, owner);
  held_[owner] = std::move(now);
  return covered;
}

bool FolderWatch::in_place(int owner) {
  std::lock_guard<std::mutex> g(m_);
  auto h = held_.find(owner);
  if (h == held_.end()) return false;
  for (const auto& p : h->second) {
    auto it = by_path_.find(p);
    std::uint64_t dev = 0, ino = 0;
    if (it == by_path_.end() || !dir_identity(p, dev, ino) || dev != it->second.dev ||
        ino != it->second.ino)
      return false;
  }
  return true;
}

void FolderWatch::drop(int owner) {
  std::lock_guard<std::mutex> g(m_);
  auto h = held_.find(owner);
  if (h == held_.end()) return;
  for (const auto& p : h->second) release_locked(p, owner);
  held_.erase(h);
}

}  // namespace vemto

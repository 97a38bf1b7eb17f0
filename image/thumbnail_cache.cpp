#include "image/thumbnail_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/file_io.h"
#include "platform/read_image.h"

namespace vemto {
namespace {

// Far more than a thumbnail of the box ever takes: a larger file is none of ours.
constexpr std::uint64_t kMaxThumbBytes = 8u << 20;
constexpr std::size_t kHead = 8;
constexpr std::size_t kTail = 12;  // a PNG's IEND chunk
// Failures remembered, so a picture that cannot be made is not tried at every request;
// past this many the oldest is tried again.
constexpr std::size_t kMaxFailed = 4096;

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool read_at(int fd, char* buf, std::size_t n, off_t at) {
  return ::pread(fd, buf, n, at) == static_cast<ssize_t>(n);
}

const char* type_of_bytes(const std::string& b) {
  if (b.size() < kHead + kTail || b.size() > kMaxThumbBytes) return nullptr;
  return thumbnail_type(std::string_view(b).substr(0, kHead),
                        std::string_view(b).substr(b.size() - kTail));
}

// The names' first part says how the thumbnails were made; made differently, they need
// other names. "2": the box's middle strip, "1": the whole picture, whose files no version
// asks for any more.
constexpr std::string_view kNamePrefix = "thumb2-";
constexpr std::string_view kOlderPrefixes[] = {"thumb1-"};

// True for the names thumbnail_name gives with `prefix`, and for nothing else.
bool is_thumbnail_name(const std::string& name, std::string_view prefix) {
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
  });
}

bool is_older_thumbnail_name(const std::string& name) {
  return std::any_of(std::begin(kOlderPrefixes), std::end(kOlderPrefixes),
                     [&](std::string_view p) { return is_thumbnail_name(name, p); });
}

// Old versions of pictures are never asked for again: past `keep` thumbnails, the oldest
// made go, and one still in use is simply made again. Those made the older ways all go.
void trim_folder(const std::string& dir, std::size_t keep) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dfd = ::dirfd(d);
  std::vector<std::pair<std::int64_t, std::string>> made;  // modification time (ns), name
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (is_older_thumbnail_name(name)) {
      ::unlinkat(dfd, name.c_str(), 0);
      continue;
    }
    struct stat st {};
    if (!is_thumbnail_name(name, kNamePrefix) ||
        ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    made.emplace_back(
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
        std::move(name));
  }
  if (made.size() > keep) {
    const auto cut = made.end() - static_cast<std::ptrdiff_t>(keep);
    std::nth_element(made.begin(), cut, made.end());
    for (auto it = made.begin(); it != cut; ++it) ::unlinkat(dfd, it->second.c_str(), 0);
  }
  ::closedir(d);
}

// How making one ended. Only a picture that cannot be made is remembered: what went wrong
// on the cache's side (a full disk, its folder gone) says nothing about the picture.
enum class Made { yes, not_the_picture, not_the_cache };

struct Job {
  int fd = -1;  // the worker's own descriptor of the picture
  std::string name;
  struct stat st {};
};

}  // namespace

std::string thumbnail_name(const struct stat& st) {
  const auto mtime_ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                        static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%.*s%llx-%llx-%llx-%llx", static_cast<int>(kNamePrefix.size()),
                kNamePrefix.data(), static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size), mtime_ns);
  return buf;
}

const char* thumbnail_type(std::string_view head, std::string_view tail) {
  if (head.size() < 3 || tail.size() < 2) return nullptr;
  if (head.substr(0, 3) == "\xFF\xD8\xFF" && tail.substr(tail.size() - 2) == "\xFF\xD9")
    return "image/jpeg";
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  if (head.size() >= kPng.size() && head.substr(0, kPng.size()) == kPng &&
      tail.size() >= kEnd.size() && tail.substr(tail.size() - kEnd.size()) == kEnd)
    return "image/png";
  return nullptr;
}

struct ThumbnailCache::State {
  std::string dir;
  ThumbnailMaker make;
  std::size_t max_queued = 0;
  std::size_t max_kept = 0;
  ThumbnailWaits waits;

  mutable std::mutex m;  // guards what follows
  mutable std::condition_variable idle;
  std::condition_variable made;  // a job ended, made or not
  int waiting = 0;
  std::deque<Job> queue;
  std::unordered_set<std::string> pending;  // queued or being made
  std::unordered_set<std::string> failed;
  std::deque<std::string> failed_order;  // oldest first
  bool working = false;                  // a worker runs

  bool dir_ready = false;  // the worker's alone

  void remember_failed(const std::string& name) {
    if (!failed.insert(name).second) return;
    failed_order.push_back(name);
    if (failed_order.size() > kMaxFailed) {
      failed.erase(failed_order.front());
      failed_order.pop_front();
    }
  }

  // Writes the thumbnail under a temporary name and renames it into place, so a reader
  // never opens half of one. Not flushed: a file a power cut left short or empty fails
  // the check at serving and is made again.
  Made make_one(const Job& j) {
    if (!dir_ready) {
      if (!make_private_folder(dir, false)) return Made::not_the_cache;
      remove_stale_temp_files(dir);
      trim_folder(dir, max_kept);
      dir_ready = true;
    }
    const std::optional<std::string> bytes = make("/proc/self/fd/" + std::to_string(j.fd));
    if (!bytes || type_of_bytes(*bytes) == nullptr) return Made::not_the_picture;
    // Changed while it was read: what was made belongs to no version.
    struct stat now {};
    if (::fstat(j.fd, &now) != 0 || !same_version(now, j.st)) return Made::not_the_picture;
    const std::string target = join_path(dir, j.name);
    std::string temp;
    const int t = create_temp_beside(target, temp);
    // The folder was removed while the studio ran: made again next time.
    if (t < 0 && errno == ENOENT) dir_ready = false;
    if (t < 0) return Made::not_the_cache;
    bool ok = write_all(t, bytes->data(), bytes->size());
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
      if (errno == ENOENT) dir_ready = false;
      ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    ::close(t);
    return ok ? Made::yes : Made::not_the_cache;
  }

  static void work(const std::shared_ptr<State>& s) {
    for (;;) {
      Job j;
      {
        std::lock_guard<std::mutex> g(s->m);
        if (s->queue.empty()) {
          s->working = false;
          s->idle.notify_all();
          return;
        }
        j = std::move(s->queue.front());
        s->queue.pop_front();
      }
      Made made = Made::not_the_picture;
      try {
        made = s->make_one(j);
      } catch (...) {
        // Out of memory for this picture's pixels or bytes, most likely: it alone fails.
      }
      ::close(j.fd);
      std::lock_guard<std::mutex> g(s->m);
      s->pending.erase(j.name);
      if (made == Made::not_the_picture) {
        try {
          s->remember_failed(j.name);
        } catch (const std::bad_alloc&) {
          // Not remembered: tried again at its next request.
        }
      }
      s->made.notify_all();
    }
  }

  // Under `m`.
  void start_worker(const std::shared_ptr<State>& self) {
    if (working || queue.empty()) return;
    try {
      std::thread([self] { work(self); }).detach();
      working = true;
    } catch (const std::system_error&) {
      // No thread now: the next request tries again.
    }
  }

  // Under `m`.
  void enqueue(const std::shared_ptr<State>& self, int fd, const struct stat& st,
               const std::string& name) {
    if (pending.count(name) != 0 || failed.count(name) != 0 || max_queued == 0) {
      start_worker(self);
      return;
    }
    if (queue.size() >= max_queued) {
      // Asked for longest ago: scrolled past, most likely; a later request queues it again.
      ::close(queue.back().fd);
      pending.erase(queue.back().name);
      queue.pop_back();
      made.notify_all();  // whoever waits for it gets the whole picture now
    }
    // A descriptor of its own of the very file that was checked (not its name, which may
    // lead elsewhere by now), with its own file position.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    Job j;
    j.fd = ::open(link, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (j.fd < 0) return;
    if (::fstat(j.fd, &j.st) != 0 || !same_version(j.st, st)) {
      ::close(j.fd);
      return;
    }
    j.name = name;
    pending.insert(name);
    queue.push_front(std::move(j));
    start_worker(self);
  }
};

ThumbnailCache::ThumbnailCache(std::string dir, ThumbnailMaker make, std::size_t max_queued,
                               std::size_t max_kept, ThumbnailWaits waits)
    : state_(std::make_shared<State>()) {
  state_->waits = waits;
  state_->max_kept = max_kept;
  state_->dir = std::move(dir);
  state_->make =
      make ? std::move(make)
           : ThumbnailMaker([](const std::string& path) { return picture_thumbnail(path); });
  state_->max_queued = max_queued;
}

ThumbnailCache::~ThumbnailCache() = default;

namespace {

// The thumbnail at `path` when it is a whole one.
ThumbnailCache::Found open_made(const std::string& path) {
  const int t = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (t >= 0) {
    struct stat ts {};
    char head[kHead], tail[kTail];
    const char* type = nullptr;
    if (::fstat(t, &ts) == 0 && S_ISREG(ts.st_mode) &&
        ts.st_size >= static_cast<off_t>(kHead + kTail) &&
        static_cast<std::uint64_t>(ts.st_size) <= kMaxThumbBytes && read_at(t, head, kHead, 0) &&
        read_at(t, tail, kTail, ts.st_size - static_cast<off_t>(kTail)))
      type = thumbnail_type({head, kHead}, {tail, kTail});
    if (type != nullptr) return {t, static_cast<std::uint64_t>(ts.st_size), type};
    // Broken: made again, and renamed over it.
    ::close(t);
  }
  return {};
}

}  // namespace

ThumbnailCache::Found ThumbnailCache::find(int fd, const struct stat& st,
                                           ThumbnailWaitHook before_wait) {
  const std::string name = thumbnail_name(st);
  const std::string path = join_path(state_->dir, name);
  if (const Found f = open_made(path); f.fd >= 0) return f;
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.m);
  s.enqueue(state_, fd, st, name);
  if (s.pending.count(name) == 0 || s.waiting >= s.waits.max_waiting) return {};
  ++s.waiting;
  if (before_wait.run) {
    g.unlock();
    before_wait.run(before_wait.arg);
    g.lock();
  }
  const bool ended = s.made.wait_for(g, s.waits.limit, [&] { return s.pending.count(name) == 0; });
  --s.waiting;
  g.unlock();
  return ended ? open_made(path) : Found{};
}

bool ThumbnailCache::wait_idle(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(state_->m);
  return state_->idle.wait_for(g, limit, [this] { return !state_->working; });
}

}  // namespace vemto

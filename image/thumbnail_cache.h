// Small pictures for the gallery's cards, made once per version of a file and kept on disk.
// Looking one up is cheap and never waits; making one happens on a worker of its own.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vemto {

// Makes a thumbnail's bytes (JPEG or PNG) of the picture at a path; nullopt when it cannot.
using ThumbnailMaker = std::function<std::optional<std::string>(const std::string& path)>;

// The name a file's thumbnail is kept under: made of the file's identity and version
// alone (device, inode, size, modification time in ns), never of its name, so a changed or
// replaced file gets a thumbnail of its own.
std::string thumbnail_name(const struct stat& st);

// The media type of a thumbnail's bytes: "image/jpeg" or "image/png" when they are one
// whole file of that kind (its first and last bytes say so), else nullptr.
const char* thumbnail_type(std::string_view head, std::string_view tail);

// How long a lookup may wait for its thumbnail to be made, and how many may wait at once.
// A card that gets the whole picture in the meantime decodes it at full size, which for
// a very large picture is the stall and the memory the thumbnail is there to spare.
struct ThumbnailWaits {
  std::chrono::milliseconds limit{0};
  int max_waiting = 0;
};

// Run, outside the cache's lock, just before a lookup waits for its thumbnail.
struct ThumbnailWaitHook {
  void (*run)(void*) = nullptr;
  void* arg = nullptr;
};

class ThumbnailCache {
 public:
  // Thumbnails are kept in `dir` (made on first use, the user's alone; trimmed to the
  // `max_kept` newest then); at most `max_queued` wait to be made at once.
  explicit ThumbnailCache(std::string dir, ThumbnailMaker make = {}, std::size_t max_queued = 64,
                          std::size_t max_kept = 20000, ThumbnailWaits waits = {});
  ~ThumbnailCache();
  ThumbnailCache(const ThumbnailCache&) = delete;
  ThumbnailCache& operator=(const ThumbnailCache&) = delete;

  // The thumbnail of the file open as `fd` (a regular file whose status is `st`).
  struct Found {
    int fd = -1;  // open thumbnail, which the caller closes; -1: none yet
    std::uint64_t size = 0;
    const char* type = nullptr;
  };
  // The made thumbnail when it is there and whole. Otherwise it is queued to be made (the
  // latest asked first: those are the cards in view; a full queue lets its oldest go),
  // unless it is queued already or its picture could not be made before, and waited for
  // within `ThumbnailWaits`.
  Found find(int fd, const struct stat& st, ThumbnailWaitHook before_wait = {});

  // Waits until nothing is queued or being made, at most `limit`; true when idle.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the worker, which may outlive this object
};

}  // namespace vemto

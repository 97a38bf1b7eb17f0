#include "shell/media_backend.h"

#include "backend/media_history.h"
#include "backend/studio_backend.h"
#include "core/constants.h"
#include "image/thumbnail_cache.h"
#include "shell/fd_limit.h"

namespace vemto {
namespace {

constexpr std::size_t kThumbQueue = 64;
constexpr std::size_t kThumbsKept = 20000;
// Each waiter holds one of the server's workers: a screenful of cards, well under its
// bound of 64 threads.
constexpr int kThumbWaiters = 24;

}  // namespace

int start_backend_media_server(StudioBackend& backend, const Durations& timings) {
  // Before the server sizes its connection bound by the limit.
  raise_fd_soft_limit();
  return start_media_server(
      [&backend] { return backend.out_dir.get(); }, [] { return studio_html(); },
      media_history_test(backend), timings,
      std::make_shared<ThumbnailCache>(THUMB_CACHE_DIR, ThumbnailMaker{}, kThumbQueue, kThumbsKept,
                                       ThumbnailWaits{timings.media_thumb_wait, kThumbWaiters}));
}

}  // namespace vemto

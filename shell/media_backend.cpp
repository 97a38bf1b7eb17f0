#include "shell/media_backend.h"

#include "backend/media_history.h"
#include "backend/studio_backend.h"
#include "core/constants.h"
#include "image/thumbnail_cache.h"
#include "shell/fd_limit.h"

namespace vemto {

int start_backend_media_server(StudioBackend& backend, const Durations& timings) {
  // Before the server sizes its connection bound by the limit.
  raise_fd_soft_limit();
  return start_media_server([&backend] { return backend.out_dir.get(); },
                            [] { return studio_html(); }, media_history_test(backend), timings,
                            std::make_shared<ThumbnailCache>(THUMB_CACHE_DIR));
}

}  // namespace vemto

// The media server as the studio runs it: bound to the backend's folder and histories.
#pragma once

#include "shell/media_server.h"

namespace vemto {

class StudioBackend;

// The history test over the backend's job histories: true when a video or image entry's
// `file_path` resolves to the given real path. The histories are copied under `_lock`;
// the paths are resolved after it is released.
MediaHistoryTest media_history_test(StudioBackend& backend);

// Raises the process's descriptor limit to its hard limit, then starts the media server
// on the backend's current `out_dir`, the studio page and the history test, with the media
// time-outs of `timings`; returns the port. The backend must outlive the process's threads.
int start_backend_media_server(StudioBackend& backend, const Durations& timings = {});

}  // namespace vemto

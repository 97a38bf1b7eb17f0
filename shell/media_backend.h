// The media server as the studio runs it: bound to the backend's folder and histories.
#pragma once

#include "backend/media_history.h"
#include "shell/media_server.h"

namespace vemto {

class StudioBackend;

// Raises the process's descriptor limit to its hard limit, then starts the media server
// on the backend's current `out_dir`, the studio page and the history test, with the media
// time-outs of `timings`; returns the port. The backend must outlive the process's threads.
int start_backend_media_server(StudioBackend& backend, const Durations& timings = {});

}  // namespace vemto

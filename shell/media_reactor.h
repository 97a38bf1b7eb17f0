// The media server's reactor: one epoll set over the listening socket and every
// waiting connection, a small pool of workers woken by it, and the bound on
// connections held.
#pragma once

#include "core/timing.h"
#include "shell/media_connection.h"
#include "shell/media_routes.h"

namespace vemto {

// Serves `listener` (bound, listening and non-blocking) with `routes` on
// background threads that live as long as the process. Throws when it cannot
// start. `idle_end`: how long a spare worker waits for nothing before it ends.
void start_media_reactor(int listener, MediaRoutes routes, const ConnectionTimings& timings,
                         Millis accept_retry, Millis idle_end);

}  // namespace vemto

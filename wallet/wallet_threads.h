// The wallet subsystem's background threads: detached, never joined, counted in
// `wallet_threads` so tests can wait until they have all ended.
#pragma once

#include <functional>

#include "backend/studio_backend.h"

namespace vemto {

void start_wallet_thread(StudioBackend& b, std::function<void()> fn);

}  // namespace vemto

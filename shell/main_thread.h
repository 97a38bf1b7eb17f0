// Hands work to the thread that runs the window loop.
#pragma once

#include <functional>

namespace vemto {

// Queues fn to run on the main loop. Always queued, also when called on the main
// thread, so a caller never re-enters itself and ordering stays first-in first-out.
void run_on_main(std::function<void()> fn);

}  // namespace vemto

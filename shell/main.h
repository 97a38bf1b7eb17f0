#pragma once

namespace vemto {

// The studio's entry operation: backend, media server, window; returns when the window closes.
void main();

}  // namespace vemto

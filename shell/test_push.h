// A test build's way to make the backend push a script into the page from a
// background thread on demand (end-to-end tests). Absent from release builds.
#pragma once

namespace vemto {

class StudioBackend;

// With VEMTO_TEST_PUSH_ON_SIGUSR1 set in a test build: starts the thread that, at each
// SIGUSR1, pushes window.onTestPush && window.onTestPush(<record>) through the backend.
void start_test_push(StudioBackend& backend);

}  // namespace vemto

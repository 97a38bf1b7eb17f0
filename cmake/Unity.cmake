# The suite's builds (the test, asan and tsan presets) compile each target's sources in
# batches (CMAKE_UNITY_BUILD): the JSON, Beast and GoogleTest headers and the templates
# made from them are then compiled once a batch instead of once a file, which takes
# about 40% off the build, most of a small machine's CI run. The shipped builds (release,
# package) compile file by file.
#
# A file whose file-local names meet another file's in one batch (the same helper or case
# table in two anonymous namespaces, a type of one used in a class another file sees) is
# built alone; a new clash shows as a redefinition in the suite's builds only, and its
# file goes on this list or gets names of its own. The X11 driver and the benchmarks turn
# batching off for themselves (X11's macros break GoogleTest's headers; nothing waits on
# the benchmarks' build).
if(NOT CMAKE_UNITY_BUILD)
  return()
endif()
set_source_files_properties(
  backend/enrich.cpp backend/snapshots.cpp backend/startup_work.cpp core/url.cpp
  image/thumbnail_cache.cpp platform/http_client.cpp shell/media_head.cpp shell/tcp_queues.cpp
  video/video_payload.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
if(VEMTO_BUILD_TESTS)
  set_source_files_properties(
    tests/backend/backend_sync_test.cpp tests/core/version_test.cpp
    tests/fake_service/wallet_routes.cpp
    DIRECTORY ${PROJECT_SOURCE_DIR}/tests PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_source_files_properties(
    tests/shell/bridge_script_test.cpp tests/shell/media_server_test.cpp
    tests/shell/media_thumb_test.cpp
    DIRECTORY ${PROJECT_SOURCE_DIR}/tests/shell PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()

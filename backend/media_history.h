// Which files the backend's job histories name, for the media rules.
#pragma once

#include "core/media_files.h"

namespace vemto {

class StudioBackend;

// The history test over the backend's job histories: true when a video or image entry's
// `file_path` resolves to the given real path. The histories are copied under `_lock`;
// the paths are resolved after it is released.
MediaHistoryTest media_history_test(StudioBackend& backend);

}  // namespace vemto

// Price tables of the video catalogue are keyed by whole seconds. The service and the
// cache file carry the keys as texts; in memory a key is the canonical decimal text of
// that number ("010" and "10" are one key), and every key that is not a number is dropped.
#pragma once

#include "core/json.h"

namespace vemto {

// Rewrites the `prices` of every record of a video catalogue in place. Records that are
// not maps, and `prices` values that are not maps, are left as they are.
void normalize_catalogue_prices(json& video_catalogue);

}  // namespace vemto

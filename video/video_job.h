// What the video operations share: the job addresses, the status words, the threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/timing.h"

namespace vemto {

// BASE + "/videos/" + the id percent-encoded as one path segment (a "/" in the id is
// encoded too), then `suffix`, then the `model` query unless the model is null.
std::string video_job_url(const std::string& base, const std::string& vid, const json& model,
                          const std::string& suffix = "");

// "completed" and "succeeded", compared exactly; a value that is not text never matches.
bool is_success_word(const json& status);
// "failed", "error", "cancelled" and "canceled".
bool is_failure_word(const json& status);

// What a history entry keeps of the service's values, so that the entry always reads
// back: a status that is a list or map is no word and is kept as null (still running),
// other values as they are, texts cut to 200 characters. The progress is 0 when absent
// (null) or unset (0, false, "", [] or {}); a list or map is kept as its text form.
json stored_status(const json& status);
json stored_progress(const json* progress);

// A tracker's wait on its stop event; `observer` (BackendOptions::track_wait_observer,
// may be empty) hears of each wait before it begins.
void track_wait(const TrackWaitObserver& observer, const std::string& vid, Event& stop_ev,
                Millis interval);

}  // namespace vemto

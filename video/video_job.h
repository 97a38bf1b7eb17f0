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

// A tracker's wait on its stop event. Tests may watch the intervals trackers wait
// (set the observer before trackers start, clear it after they ended).
using TrackWaitObserver = std::function<void(const std::string& vid, Millis interval)>;
void set_track_wait_observer(TrackWaitObserver observer);
void track_wait(const std::string& vid, Event& stop_ev, Millis interval);

}  // namespace vemto

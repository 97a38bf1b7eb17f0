// What the video operations share: the job addresses, the status words, the threads.
#pragma once

#include <string>

#include "core/json.h"

namespace vemto {

// BASE + "/videos/" + the id percent-encoded as one path segment (a "/" in the id is
// encoded too), then `suffix`, then the `model` query unless the model is null.
std::string video_job_url(const std::string& base, const std::string& vid, const json& model,
                          const std::string& suffix = "");

// "completed" and "succeeded", compared exactly; a value that is not text never matches.
bool is_success_word(const json& status);
// "failed", "error", "cancelled" and "canceled".
bool is_failure_word(const json& status);

}  // namespace vemto

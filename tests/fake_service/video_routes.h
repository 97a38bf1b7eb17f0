// The fake service's video jobs (video_routes.cpp): helpers for tests that arrange jobs.
#pragma once

#include <string>

#include "core/json.h"

namespace vemto::fake {

class FakeService;

// Two "in_progress" answers (33 and 66 percent), then "completed" with 100.
vemto::json default_video_plan();

// A job the service already knows, answering `plan` one status per poll; with `ready`
// its content can be fetched before any poll.
void add_video_job(FakeService& svc, const std::string& id,
                   const vemto::json& plan = default_video_plan(),
                   const std::string& model = "vemto/seedance-2.5", bool ready = false);

// The plan that jobs created from now on follow.
void set_video_plan(FakeService& svc, const vemto::json& plan);

}  // namespace vemto::fake

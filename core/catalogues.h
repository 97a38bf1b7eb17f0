// The built-in model catalogues: the models the studio knows without asking the
// service. Each accessor returns the same read-only value for the whole run (built on
// first use; module start-up builds them). Whoever needs a catalogue that can change
// takes a copy (json copy = deep copy).
//
//   VIDEO_MODELS(): model id -> VideoModelRecord, keys label, badge, seconds, default,
//     fixed_seconds, ratios, res, min_refs, max_refs, ref_note, audio, ref_audios,
//     last_frame, input_video, prices ({"5": 7000, ...}: duration texts as keys).
//   IMAGE_MODELS(): model id -> ImageModelRecord, keys label, badge, desc, sizes,
//     default_size, price.
#pragma once

#include <string>

#include "core/json.h"

namespace vemto {

const json& RATIOS_STD();  // ["16:9", "9:16", "1:1", "4:3", "3:4"]
const json& VIDEO_MODELS();
const std::string& DEFAULT_VIDEO_MODEL();  // "vemto/seedance-2.5"
const json& IMAGE_MODELS();
const std::string& DEFAULT_IMAGE_MODEL();  // "req/gpt-image-2"

}  // namespace vemto

// Media files and job histories laid into a scratch home before the program starts, as
// an earlier run of the studio would have left them.
#pragma once

#include <string>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"

namespace vemto::e2e {

// A w x h RGB picture in PNG form: a colour wash from `from` to `to` (0xRRGGBB) across.
std::string png_bytes(int width, int height, unsigned from, unsigned to);

void write_bytes(const std::string& path, const std::string& bytes);

// The settings file naming out_dir, and both history files (JSON arrays, newest first)
// in the program's data folder.
void write_studio_data(const ScratchHome& home, const std::string& out_dir,
                       const json& video_history, const json& image_history);

// A video entry as the studio records it: the nine keys of a new job, then the file's
// path when one was saved.
json video_entry(const std::string& id, const std::string& status, int progress,
                 const std::string& time, const std::string& prompt,
                 const std::string& file_path = {});

// An image entry as the studio records it; the file's size is read from the disk.
json image_entry(const std::string& id, const std::string& time, const std::string& prompt,
                 const std::string& size, const std::string& file_path);

}  // namespace vemto::e2e

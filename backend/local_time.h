// Local clock texts as the studio shows them ("%H:%M:%S" in the log, "%Y-%m-%d %H:%M"
// in the histories).
#pragma once

#include <ctime>
#include <string>

namespace vemto {

// `t` in local time, formatted by strftime's `fmt`.
std::string local_time_text(std::time_t t, const char* fmt);

// The local time now, formatted by strftime's `fmt`.
std::string local_now_text(const char* fmt);

}  // namespace vemto

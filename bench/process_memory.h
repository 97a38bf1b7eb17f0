// The benchmark process's own memory as the kernel counts it, for peak-growth figures.
#pragma once

#include <fstream>
#include <string>

namespace vemto::bench {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 where it is not there.
inline long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// Lets VmHWM start again from the current resident size.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace vemto::bench

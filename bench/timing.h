// Timing helpers the benchmarks share: clocks read as plain numbers and the median that
// every figure of repeated runs is taken from.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace vemto::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// How long one call of `f` takes, in milliseconds.
template <class F>
double millis(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return ms_since(t0);
}

// The upper middle of an even count; no runs at all count as 0.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace vemto::bench

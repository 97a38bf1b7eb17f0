// What fixtures of background work share: a window that records the scripts pushed to
// the page, and a wait for a condition that another thread makes true.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/window_host.h"

namespace vemto {

class RecordingWindow : public WindowHost {
 public:
  void evaluate_js(const std::string& script) override {
    std::lock_guard<std::mutex> g(mu_);
    scripts_.push_back(script);
  }
  std::vector<std::string> scripts() const {
    std::lock_guard<std::mutex> g(mu_);
    return scripts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
};

// Polls `pred` until it holds or `timeout` passed.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vemto

// The threads on which page calls run, so a slow call never holds the window loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

#include "backend/page_api.h"

namespace vemto {

// Grows up to max_threads while every worker is busy; workers are detached and wait
// for more work forever. A call that waits on the user (a file dialog) holds one worker
// only, so polls keep flowing through the others.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);

 private:
  void run();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// The threads of each lane of page calls.
struct LaneThreads {
  std::size_t snapshot;
  std::size_t local;
  std::size_t dialog;
  std::size_t network;
};

// Page calls in lanes by what they wait on, each lane a pool of its own: the snapshots
// and the calls that only touch local state (a tab switch saving the settings, a delete)
// never wait behind calls that wait on the network or the user, however many of those
// are queued.
class CallLanes {
 public:
  CallLanes(LaneThreads threads, std::function<CallLane(std::string_view op)> lane_of);

  void post(std::string_view op, std::function<void()> task);

 private:
  std::function<CallLane(std::string_view)> lane_of_;
  WorkerPool snapshots_;
  WorkerPool local_;
  WorkerPool dialogs_;
  WorkerPool network_;
};

}  // namespace vemto

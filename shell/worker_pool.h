// The threads on which page calls run, so a slow call never holds the window loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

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

// Page calls in two lanes, each a pool of its own: the calls that is_snapshot names
// (the page's start-up and poll) never wait behind calls that wait on the network or
// the user, however many of those are queued.
class CallLanes {
 public:
  CallLanes(std::size_t call_threads, std::size_t snapshot_threads,
            std::function<bool(std::string_view op)> is_snapshot);

  void post(std::string_view op, std::function<void()> task);

 private:
  std::function<bool(std::string_view)> is_snapshot_;
  WorkerPool calls_;
  WorkerPool snapshots_;
};

}  // namespace vemto

/*
 * Runs queued tasks on detached threads that are started on demand up to a limit. post() queues
 * under the mutex and starts or wakes a worker; run() takes tasks in order and runs them outside
 * the lock. CallLanes picks one of four such pools by the operation's name.
 */
#include "shell/worker_pool.h"

#include <thread>
#include <utility>

namespace vemto {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

void WorkerPool::post(std::function<void()> task) {
  bool spawn = false;
  {
    std::lock_guard<std::mutex> g(m_);
    queue_.push_back(std::move(task));
    // A worker that was woken but has not yet taken its task still counts as idle, so idle_ is
    // compared with the queue length: one idle worker and two queued tasks give 1 < 2, and another
    // thread starts.
    if (idle_ < queue_.size() && threads_ < max_threads_) {
      ++threads_;
      spawn = true;
    }
  }
  if (spawn) std::thread([this] { run(); }).detach();
  cv_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> g(m_);
      ++idle_;
      cv_.wait(g, [this] { return !queue_.empty(); });
      --idle_;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // A task must let no exception out, since that would end the program.
    task();
  }
}

CallLanes::CallLanes(LaneThreads threads, std::function<CallLane(std::string_view op)> lane_of)
    : lane_of_(std::move(lane_of)),
      snapshots_(threads.snapshot),
      local_(threads.local),
      dialogs_(threads.dialog),
      network_(threads.network) {}

void CallLanes::post(std::string_view op, std::function<void()> task) {
  switch (lane_of_(op)) {
    case CallLane::Snapshot:
      return snapshots_.post(std::move(task));
    case CallLane::Local:
      return local_.post(std::move(task));
    case CallLane::Dialog:
      return dialogs_.post(std::move(task));
    case CallLane::Network:
      break;
  }
  network_.post(std::move(task));
}

}  // namespace vemto

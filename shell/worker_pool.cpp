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
    task();
  }
}

CallLanes::CallLanes(std::size_t call_threads, std::size_t snapshot_threads,
                     std::function<bool(std::string_view op)> is_snapshot)
    : is_snapshot_(std::move(is_snapshot)), calls_(call_threads), snapshots_(snapshot_threads) {}

void CallLanes::post(std::string_view op, std::function<void()> task) {
  (is_snapshot_(op) ? snapshots_ : calls_).post(std::move(task));
}

}  // namespace vemto

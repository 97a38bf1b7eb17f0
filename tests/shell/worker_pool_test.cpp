#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace vemto {
namespace {

// A call that waits on the user (a file dialog) must not hold up the polls behind it.
TEST(WorkerPool, ABlockedTaskDoesNotHoldTheOthers) {
  auto* pool = new WorkerPool(4);  // never destroyed, as in the program
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool->post([released] { released.wait(); });
  std::promise<void> ran;
  pool->post([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

TEST(WorkerPool, RunsEveryTaskWhenThreadsAreCapped) {
  auto* pool = new WorkerPool(2);
  std::atomic<int> count{0};
  std::promise<void> done;
  for (int i = 0; i < 50; ++i)
    pool->post([&] {
      if (++count == 50) done.set_value();
    });
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vemto

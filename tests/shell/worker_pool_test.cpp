#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/bridge_policy.h"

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

// With the service stalling, every call worker waits on the network; the page's
// snapshots must still answer while those are all blocked.
TEST(CallLanes, SnapshotsAnswerWhileEveryCallWorkerIsBlocked) {
  auto* lanes = new CallLanes(16, 2, is_snapshot_call);  // never destroyed, as in the program
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared with the tasks, which may outlive a failed wait.
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 20; ++i)
    lanes->post("refresh_media_models", [released, finished] {
      released.wait();
      ++*finished;
    });
  for (const std::string op : {"poll_state", "get_init_state"}) {
    auto ran = std::make_shared<std::promise<void>>();
    lanes->post(op, [ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << op << " waited behind the network calls";
  }
  EXPECT_EQ(finished->load(), 0);  // the slow calls were still blocked all along
  // None of the slow calls is lost once the service answers.
  auto all = std::make_shared<std::promise<void>>();
  lanes->post("save_config", [finished, all] {
    while (finished->load() < 20) std::this_thread::yield();
    all->set_value();
  });
  release.set_value();
  EXPECT_EQ(all->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vemto

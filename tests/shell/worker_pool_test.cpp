#include "shell/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/page_api.h"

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
  // Never destroyed, as in the program.
  auto* lanes =
      new CallLanes({.snapshot = 2, .local = 2, .dialog = 2, .network = 16}, page_call_lane);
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

// With the service stalling, more network calls than the network lane has threads wait on
// it, and the dialogs wait on the user: a tab switch (which saves the settings) and the
// other calls that only touch local state must still answer while those are all held.
TEST(CallLanes, LocalCallsAnswerWhileTheNetworkAndTheDialogsWait) {
  auto* lanes = new CallLanes({.snapshot = 2, .local = 2, .dialog = 2, .network = 4},
                              page_call_lane);  // never destroyed, as in the program
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto finished = std::make_shared<std::atomic<int>>(0);
  const std::vector<std::string> held_ops = {"check_wallet_now", "test_api_key",
                                             "refresh_media_models", "pick_output_dir",
                                             "save_file_as"};
  for (int i = 0; i < 12; ++i)
    for (const std::string& op : held_ops)
      lanes->post(op, [released, finished] {
        released.wait();
        ++*finished;
      });
  for (const std::string op :
       {"save_config", "delete_history_item", "delete_image_item", "preview_video_payload",
        "submit_video", "cancel_job_api", "open_output_dir", "poll_state"}) {
    auto ran = std::make_shared<std::promise<void>>();
    lanes->post(op, [ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << op << " waited behind the network calls or the dialogs";
  }
  EXPECT_EQ(finished->load(), 0);  // the held calls were still waiting all along
  release.set_value();
}

}  // namespace
}  // namespace vemto

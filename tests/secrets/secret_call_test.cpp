// The deadline of one libsecret call, with calls injected in place of the library's: a
// call that never ends, even when cancelled, must not hold its caller beyond the deadline
// and a short grace, and its completion must be harmless whenever it comes.

#include "platform/secret_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "core/timing.h"

namespace vemto {
namespace {

enum class Ends { at_once, when_cancelled, never };

struct CallCase {
  const char* label;
  Ends ends;
  bool result;     // run() gave a result to finish
  bool abandoned;  // and the context runs no further call
};
void PrintTo(const CallCase& c, std::ostream* os) {
  *os << c.label;
}

// What an injected call keeps for a completion that it may deliver later.
struct LateCall {
  GAsyncReadyCallback done = nullptr;
  gpointer data = nullptr;
};

void start_call(Ends ends, GCancellable* cancel, GAsyncReadyCallback done, gpointer data,
                LateCall& late) {
  late = {done, data};
  if (ends == Ends::never) return;
  GTask* task = g_task_new(nullptr, cancel, done, data);
  if (ends == Ends::at_once) {
    g_task_return_boolean(task, TRUE);
  } else {
    g_cancellable_connect(cancel, G_CALLBACK(+[](GCancellable*, gpointer t) {
                            g_task_return_new_error(G_TASK(t), G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                                    "cancelled");
                          }),
                          task, g_object_unref);
    return;
  }
  g_object_unref(task);
}

// Store waits of milliseconds, so a hung call is given up at once. A call that ends once
// cancelled gets a long grace: its end comes through the thread's main loop, which on a
// busy machine once took longer than 20 ms, and the test lasts only until it comes.
Durations short_waits(Ends ends) {
  Durations d;
  d.secret_store_wait = Millis(20);
  d.secret_store_grace = ends == Ends::when_cancelled ? Millis(10000) : Millis(20);
  return d;
}

class SecretCallTest : public ::testing::TestWithParam<CallCase> {};

struct Outcome {
  bool result = false;
  bool abandoned = false;
  bool second_started = false;
  LateCall late;
};

TEST_P(SecretCallTest, EndsWithinTheDeadline) {
  const CallCase& c = GetParam();
  // On a thread of its own: a call that hung would otherwise hang the whole program.
  auto done = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = done->get_future();
  std::thread([c, done] {
    Outcome o;
    {
      SecretCallContext calls(short_waits(c.ends));
      GAsyncResult* res = calls.run([&](GCancellable* cancel, GAsyncReadyCallback cb, gpointer d) {
        start_call(c.ends, cancel, cb, d, o.late);
      });
      o.result = res != nullptr;
      o.abandoned = calls.abandoned();
      calls.run([&](GCancellable*, GAsyncReadyCallback, gpointer) { o.second_started = true; });
    }
    done->set_value(o);
  }).detach();
  // A generous limit: it only tells a hang from a slow machine.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the call was waited for beyond its deadline";
  Outcome o = outcome.get();
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.abandoned, c.abandoned);
  EXPECT_EQ(o.second_started, !c.abandoned);

  if (c.ends == Ends::never) {
    // The library finishes the call after all, long after its caller went on.
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    o.late.done(nullptr, G_ASYNC_RESULT(task), o.late.data);
    g_object_unref(task);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, SecretCallTest,
                         ::testing::Values(CallCase{"answers", Ends::at_once, true, false},
                                           CallCase{"ends_when_cancelled", Ends::when_cancelled,
                                                    true, false},
                                           CallCase{"never_ends", Ends::never, false, true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vemto

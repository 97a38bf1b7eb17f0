// A backend against the fake service whose update pieces are stand-ins: one recorder
// for everything the update would start or run (in one ordered list), a signature
// check with a scripted verdict, an injected clock and waits that only record.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/studio_backend.h"
#include "platform/process_runner.h"
#include "platform/process_starter.h"
#include "platform/signature_check.h"
#include "support/counting_probe.h"
#include "tests/backend/backend_fixture.h"
#include "tests/fake_service/fake_service.h"
#include "update/update_seams.h"

namespace vemto::testing {

using Argv = std::vector<std::string>;

class FakeUpdateChild final : public ChildProcess {
 public:
  bool has_ended() const override { return false; }
};

// Records every start (kind "start") and run-and-wait (kind "run") in order. A run's
// exit status and side effect come from `on_run`.
class RecordingSystem final : public ProcessStarter, public ProcessRunner, public SignatureCheck {
 public:
  struct Call {
    std::string kind;  // "start", "run", "verify"
    Argv argv;
  };

  explicit RecordingSystem(std::string platform_name) : platform_(std::move(platform_name)) {}

  std::string platform() const override { return platform_; }
  StartResult start(const Argv& argv) override {
    StartResult r;
    bool fail;
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back({"start", argv});
      fail = fail_starts > 0;
      if (fail) --fail_starts;
    }
    if (fail)
      r.error = "start refused";
    else
      r.child = std::make_shared<FakeUpdateChild>();
    return r;
  }
  std::string open_default(const std::string&) override { return "not used"; }
  bool show_selected(const std::string&) override { return false; }

  RunResult run(const Argv& argv) override {
    {
      std::lock_guard<std::mutex> g(mu);
      calls.push_back({"run", argv});
    }
    RunResult r;
    r.exit_status = on_run ? on_run(argv) : 0;
    return r;
  }

  std::string verify(const std::string& path) override {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back({"verify", {path}});
    return verdict;
  }

  std::vector<Call> snapshot() const {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }

  mutable std::mutex mu;
  std::vector<Call> calls;
  int fail_starts = 0;  // how many starts fail, from the first
  std::string verdict;  // "" passes the signature check
  std::function<int(const Argv&)> on_run;

 private:
  std::string platform_;
};

class UpdateTest : public BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    site = svc.url();
  }

  // A backend whose update runs on `platform`, recording into `sys`.
  std::unique_ptr<StudioBackend> make_on(const std::string& platform) {
    BackendOptions o = options();
    o.probe = probe;
    auto b = std::make_unique<StudioBackend>(o);
    sys = std::make_shared<RecordingSystem>(platform);
    b->processes = sys;
    auto seams = std::make_shared<UpdateSeams>();
    seams->runner = sys;
    seams->signature = sys;
    seams->temp_dir = (root / "tmp").string();
    std::filesystem::create_directories(seams->temp_dir);
    seams->applications_dir = (root / "Applications").string();
    seams->sleep = [this](Millis d) {
      std::lock_guard<std::mutex> g(sleeps_mu);
      sleeps.push_back(d);
    };
    seams->exit_now = [this](int code) {
      exit_code = code;
      exited = true;
    };
    b->update_seams = seams;
    return b;
  }

  // Every worker a test started has ended, so its backend can go.
  void wait_threads() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (probe->threads.load() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(probe->threads.load(), 0) << "a background thread did not end";
  }
  void TearDown() override {
    wait_threads();
    BackendTest::TearDown();
  }

  fake::FakeService svc;
  std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
  std::shared_ptr<RecordingSystem> sys;
  std::mutex sleeps_mu;
  std::vector<Millis> sleeps;
  std::atomic<bool> exited{false};
  std::atomic<int> exit_code{-1};
};

}  // namespace vemto::testing

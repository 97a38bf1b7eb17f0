// A backend in a temporary folder, talking to the fake service, with the trackers'
// waits shrunk; helpers to wait for background work and to read the log and history.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/studio_backend.h"
#include "backend/window_host.h"
#include "core/constants.h"
#include "core/timing.h"
#include "support/counting_probe.h"
#include "support/fake_secret_store.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/video_routes.h"
#include "video/video_job.h"

namespace vemto {

// Collects the intervals trackers wait, per job id.
class WaitLog {
 public:
  void add(const std::string& vid, Millis d) {
    std::lock_guard<std::mutex> g(mu_);
    waits_.emplace_back(vid, d.count());
  }
  std::vector<long long> of(const std::string& vid) const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<long long> out;
    for (const auto& [v, d] : waits_)
      if (v == vid) out.push_back(d);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, long long>> waits_;
};

class VideoBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MAX_BODY_MB = 20;
    // Waits in milliseconds instead of seconds: the same numbers, a thousand times faster.
    fast.track_interval = Millis(8);
    fast.track_backoff_step = Millis(8);
    fast.track_backoff_cap = Millis(45);
    fast.video_create_read_timeout = Millis(5000);
    fast.video_status_read_timeout = Millis(5000);
    fast.video_content_read_timeout = Millis(5000);
    fast.video_cancel_read_timeout = Millis(5000);

    dir_ = temp_.emplace("vemto-video").path();
    b = make_backend();
  }

  void TearDown() override {
    if (b) {
      // Stopped again until quiet: a worker may still be about to start its tracker.
      EXPECT_TRUE(eventually([&] {
        b->stop_job_tracking();
        return probe->threads.load() == 0;
      })) << "video threads still running at the end";
    }
    b.reset();
    temp_.reset();
  }

  std::unique_ptr<StudioBackend> make_backend() {
    BackendOptions o;
    o.durations = fast;
    o.track_wait_observer = [this](const std::string& vid, Millis d) { waits.add(vid, d); };
    o.secrets = secrets;
    o.site = svc.url();
    o.cfg_file = (dir_ / "cfg.json").string();
    o.hist_file = (dir_ / "jobs.json").string();
    o.image_hist_file = (dir_ / "images.json").string();
    o.models_cache_file = (dir_ / "models.json").string();
    o.default_out_dir = (dir_ / "out").string();
    o.env_api_key = std::string("sk-test");
    o.start_threads = false;
    o.probe = probe;
    return std::make_unique<StudioBackend>(o);
  }

  std::string out_dir() const { return (dir_ / "out").string(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Every background thread of the video jobs has ended.
  bool quiet(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    return eventually([&] { return probe->threads.load() == 0; }, timeout);
  }

  bool tracked(const std::string& vid) { return b->trackers.has(vid); }
  size_t tracker_count() { return b->trackers.ids().size(); }

  json hist() { return b->hist.copy(); }
  json entry(const std::string& vid) {
    for (const auto& e : hist())
      if (e.value("id", json()) == vid) return e;
    return nullptr;
  }

  // Log lines after the start line, as "level: msg".
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(b->_lock);
    std::vector<std::string> out;
    for (const auto& e : b->logs) {
      std::string msg = e["msg"].get<std::string>();
      if (msg.rfind("Khởi động Vemto Studio", 0) == 0) continue;
      out.push_back(e["level"].get<std::string>() + ": " + msg);
    }
    return out;
  }
  bool has_line(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  bool wait_line(const std::string& line) {
    return eventually([&] { return has_line(line); });
  }

  // A form the built-in "vemto/seedance-2.5" accepts.
  static json form(json opts = json::object()) {
    return json{{"api_key", "sk-test"}, {"model", "vemto/seedance-2.5"}, {"prompt", "Một con mèo"},
                {"use_images", false},  {"images", json::array()},       {"opts", std::move(opts)}};
  }

  fake::FakeService svc;
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
  std::unique_ptr<StudioBackend> b;
  WaitLog waits;

 private:
  Durations fast;  // what make_backend gives each backend
  std::optional<vemto::testing::TempDir> temp_;
  std::filesystem::path dir_;
};

}  // namespace vemto

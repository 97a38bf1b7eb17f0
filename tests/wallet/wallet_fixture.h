// A backend in a temporary folder talking to the fake service, with a recording window,
// a recording process starter and the watch's waits shrunk to milliseconds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/studio_backend.h"
#include "backend/window_host.h"
#include "core/startup.h"
#include "core/timing.h"
#include "platform/process_starter.h"
#include "support/counting_probe.h"
#include "support/fake_secret_store.h"
#include "support/recording_window.h"
#include "support/temp_dir.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/wallet_routes.h"

namespace vemto {

// A child that ends when the test says so.
class FakeChild final : public ChildProcess {
 public:
  bool has_ended() const override { return ended.load(); }
  // Atomic because a test sets it while the backend may be asking from another thread.
  std::atomic<bool> ended{false};
};

// Records what would be started or opened; starts can be made to fail.
class RecordingStarter final : public ProcessStarter {
 public:
  std::string platform() const override { return "linux"; }
  // The arguments are recorded before the failure switch is looked at, so failed attempts count
  // too. On failure the child stays null and last keeps its earlier value.
  StartResult start(const std::vector<std::string>& argv) override {
    std::lock_guard<std::mutex> g(mu);
    starts.push_back(argv);
    StartResult r;
    if (fail_start) {
      r.error = "cannot start";
      return r;
    }
    // The test and the backend share this object; setting last->ended is how a test closes the
    // window.
    last = std::make_shared<FakeChild>();
    r.child = last;
    return r;
  }
  // Records the attempt whatever the answer. An empty text means success, any other text is the
  // failure.
  std::string open_default(const std::string& path) override {
    std::lock_guard<std::mutex> g(mu);
    opened.push_back(path);
    return open_error;
  }
  bool show_selected(const std::string&) override { return false; }

  // Guards the lists during calls from several threads. Tests read them without it, once those
  // calls have returned.
  std::mutex mu;
  std::vector<std::vector<std::string>> starts;
  std::vector<std::string> opened;
  std::shared_ptr<FakeChild> last;
  bool fail_start = false;
  std::string open_error;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
inline std::string read_file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// SetUp prepares the folder, waits and secrets but makes no backend, so a test can still change
// fast before it calls start(). Each backend made in a test shares its service, probe, starter and
// secret store.
class WalletTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both statics are set once per process: the start-up with its folders runs for the first test
    // only, and its folder must outlive every later one.
    static vemto::testing::TempDir module("vemto_wallet_module");
    static bool constants = [] {
      const std::string d = module.str();
      startup_with_folders(d + "/app", d + "/prog", d + "/prog");
      return true;
    }();
    (void)constants;
    fast.wallet_connect_timeout = Millis(2000);
    fast.wallet_read_timeout = Millis(2000);
    // At 5 ms apart, at most about 80 reads fit into the 400 ms of a watch.
    fast.topup_watch_interval = Millis(5);
    fast.topup_watch_length = Millis(400);
    dir = temp_.emplace("vemto_wallet").path();
    secrets = std::make_shared<FakeSecretStore>();
  }

  // Threads must be done before the backend goes, and the backend before the folder that holds its
  // files.
  void TearDown() override {
    if (b) {
      EXPECT_TRUE(eventually([&] { return probe->threads.load() == 0; }))
          << "wallet threads still running at the end";
    }
    b.reset();
    temp_.reset();
  }

  // Every file path lies in this test's folder, so tests do not see each other's settings or
  // history. The key enters as the environment's key.
  std::unique_ptr<StudioBackend> make_backend(const std::string& key = "sk-test") {
    BackendOptions o;
    o.durations = fast;
    o.secrets = secrets;
    o.site = svc.url();
    o.cfg_file = (dir / "cfg.json").string();
    o.hist_file = (dir / "jobs.json").string();
    o.image_hist_file = (dir / "images.json").string();
    o.models_cache_file = (dir / "models.json").string();
    o.default_out_dir = (dir / "out").string();
    o.env_api_key = key;
    // Leaves only the threads that a test causes itself, so a probe count of zero means its work
    // is done.
    o.start_threads = false;
    o.probe = probe;
    auto nb = std::make_unique<StudioBackend>(o);
    // Replaced before the caller gets the backend, so no test call can start a real process.
    nb->processes = starter;
    return nb;
  }
  void start(const std::string& key = "sk-test") { b = make_backend(key); }

  bool background_done() {
    return eventually([&] { return probe->threads.load() == 0; });
  }

  // Log lines after the start line, as "level: msg".
  std::vector<std::string> lines() {
    // Background threads may still be logging, so the copy is made under the backend's lock.
    std::lock_guard<std::mutex> g(b->_lock);
    std::vector<std::string> out;
    for (const auto& e : b->logs) {
      std::string msg = e["msg"].get<std::string>();
      if (msg.rfind("Khởi động Vemto Studio", 0) == 0) continue;
      out.push_back(e["level"].get<std::string>() + ": " + msg);
    }
    return out;
  }
  // Takes the log lock through lines(), so it must not be called while that lock is held.
  std::string all_log_text() {
    std::string t;
    for (const auto& l : lines()) t += l + "\n";
    return t;
  }

  // The old address and the time 01:02:03 differ from what a fresh read leaves, which lets a test
  // tell a kept record from a new one.
  static json good_wallet(double available) {
    return json{{"available", available},     {"balance", available},  {"spent", 1.0},
                {"email", "old@example.com"}, {"updated", "01:02:03"}, {"error", ""}};
  }

  std::filesystem::path cfg_path() const { return dir / "cfg.json"; }

  // Declared before the backend, so it is destroyed after it.
  fake::FakeService svc;
  std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
  std::shared_ptr<FakeSecretStore> secrets;
  std::shared_ptr<RecordingStarter> starter = std::make_shared<RecordingStarter>();
  std::unique_ptr<StudioBackend> b;
  std::filesystem::path dir;
  Durations fast;  // what make_backend gives each backend

 private:
  std::optional<vemto::testing::TempDir> temp_;
};

}  // namespace vemto

// A backend built in a temporary folder, with an in-memory credential store and no
// start-up threads, so each test sees exactly what it arranged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/studio_backend.h"
#include "core/data_files.h"
#include "core/json.h"
#include "core/startup.h"
#include "support/fake_secret_store.h"
#include "support/temp_dir.h"

namespace vemto::testing {

namespace fs = std::filesystem;

// A record's keys in their stored order.
inline std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The module constants (names, version, catalogues), fixed once per test program in a
// folder of its own, as module start-up would.
inline void ensure_module_constants() {
  static TempDir module("vemto_module");
  static bool done = [] {
    const std::string dir = module.str();
    startup_with_folders(dir + "/app", dir + "/prog", dir + "/prog");
    return true;
  }();
  (void)done;
}

class BackendTest : public ::testing::Test {
 public:
  void SetUp() override {
    ensure_module_constants();
    root = temp_.emplace("vemto_backend").path();
    data = root / "data";
    fs::create_directories(data);
    default_out = root / "default_out";
    secrets = std::make_shared<FakeSecretStore>();
    unsetenv("VEMTO_API_KEY");
  }
  void TearDown() override { temp_.reset(); }

  fs::path cfg_path() const { return data / "vemto_video_config.json"; }
  fs::path hist_path() const { return data / "vemto_video_jobs.json"; }
  fs::path image_hist_path() const { return data / "vemto_image_jobs.json"; }
  fs::path cache_path() const { return data / "vemto_models_cache.json"; }

  void write_cfg(const json& j) { write_text(cfg_path(), write_json(j, JsonStyle::File)); }
  json file_json(const fs::path& p) const { return parse_json(read_text(p)); }

  BackendOptions options() const {
    BackendOptions o;
    o.durations = fast;
    o.secrets = secrets;
    o.site = site;
    o.cfg_file = cfg_path().string();
    o.hist_file = hist_path().string();
    o.image_hist_file = image_hist_path().string();
    o.models_cache_file = cache_path().string();
    o.default_out_dir = default_out.string();
    o.start_threads = false;
    return o;
  }

  std::unique_ptr<StudioBackend> make() { return std::make_unique<StudioBackend>(options()); }

  // The names of the data folder's files that were set aside.
  std::vector<std::string> set_aside_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().find(".unreadable-") != std::string::npos)
        out.push_back(e.path().filename().string());
    return out;
  }

  static std::vector<json> log_lines(StudioBackend& b) {
    std::lock_guard<std::mutex> g(b._lock);
    return {b.logs.begin(), b.logs.end()};
  }

  fs::path root, data, default_out;
  std::string site = "http://127.0.0.1:9";
  Durations fast;  // what options() gives each backend
  std::shared_ptr<FakeSecretStore> secrets;

 private:
  std::optional<TempDir> temp_;
};

}  // namespace vemto::testing

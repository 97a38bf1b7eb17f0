// A backend in a temporary folder that makes pictures at the fake service, with a
// recording window, a fixed picture clock and helpers to read the log, the history and
// the output folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/page_api.h"
#include "backend/studio_backend.h"
#include "core/timing.h"
#include "image/picture_bytes.h"
#include "support/counting_probe.h"
#include "support/fake_secret_store.h"
#include "support/recording_window.h"
#include "tests/backend/backend_fixture.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/image_routes.h"

namespace vemto::testing {

// 2026-03-14 09:26:53 local time: the pictures' ids and times are fixed.
inline std::time_t fixed_picture_time() {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 26;
  t.tm_sec = 53;
  t.tm_isdst = -1;
  return std::mktime(&t);
}
inline const std::string kBaseId = "vemto_img_20260314_092653";
inline const std::string kEntryTime = "2026-03-14 09:26";

class ImageJobsTest : public BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    fast.image_read_timeout = Millis(5000);
    fast.image_fetch_read_timeout = Millis(5000);
    site = svc.url();
    b = make_backend();
  }
  void TearDown() override {
    EXPECT_TRUE(quiet()) << "image threads still running at the end";
    b.reset();
    BackendTest::TearDown();
  }

  std::unique_ptr<StudioBackend> make_backend() {
    BackendOptions o = options();
    o.env_api_key = std::string("sk-test");
    o.probe = probe;
    o.image_clock = [this] { return picture_time.load(); };
    auto backend = std::make_unique<StudioBackend>(o);
    backend->window = &win;
    backend->port = 4321;
    {
      std::lock_guard<std::mutex> g(backend->_lock);
      backend->logs.clear();
    }
    return backend;
  }

  json call(const std::string& op, json args) { return call_page_operation(*b, op, args); }

  bool quiet(std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    return eventually([&] { return probe->threads.load() == 0; }, timeout);
  }

  // Submits and waits until the job and the threads it started have ended.
  json submit_and_wait(const json& form) {
    json answer = b->submit_image_gen(form);
    EXPECT_TRUE(quiet());
    return answer;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : log_lines(*b))
      out.push_back(e["level"].get<std::string>() + ": " + e["msg"].get<std::string>());
    return out;
  }

  json image_hist() { return b->image_hist.copy(); }

  fs::path out() const { return default_out; }
  // Every name in the output folder, hidden ones included.
  std::set<std::string> out_names() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out(), ec)) names.insert(e.path().filename());
    return names;
  }

  static json form(json extra = json::object()) {
    json f = {{"api_key", "sk-test"},    {"mode", "text_to_image"}, {"model", "req/gpt-image-2"},
              {"prompt", "Một chú mèo"}, {"size", "1024x1024"},     {"reference_image", nullptr}};
    for (auto& [k, v] : extra.items()) f[k] = v;
    return f;
  }

  fake::FakeService svc;
  std::shared_ptr<CountingProbe> probe = std::make_shared<CountingProbe>();
  RecordingWindow win;
  std::unique_ptr<StudioBackend> b;
  // The clock that names this test's pictures.
  std::atomic<std::time_t> picture_time{fixed_picture_time()};
};

}  // namespace vemto::testing

// Readers on other threads see whole catalogues with their own version, and the
// shared fields stay whole while page calls, syncs and log lines run at once.
#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "backend_fixture.h"
#include "fake_service/fake_service.h"
#include "support/recording_window.h"

namespace vemto::testing {
namespace {

using fake::FakeReply;
using fake::FakeRequest;
using fake::FakeService;

class ConcurrencyTest : public BackendTest {};

// The n-th answer of the service carries the marker n in both catalogues; syncs run one
// after another, so the catalogue of answer n is applied as version n + 1.
TEST_F(ConcurrencyTest, PollsNeverPairACatalogueWithAForeignVersion) {
  FakeService svc;
  std::atomic<int> served{0};
  svc.route("GET", "/v1/models/media", [&](const FakeRequest&) {
    int n = ++served;
    json body{{"ok", true},
              {"video_models", {{"m", {{"marker", n}, {"prices", {{"05", n}, {"x", 1}}}}}}},
              {"image_models", {{"i", {{"marker", n}}}}}};
    return FakeReply::json(200, body);
  });
  site = svc.url();
  auto b = make();

  constexpr int kSyncs = 60;
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, checked{0}, mismatches{0}, unnormalised{0};
  std::thread syncer([&] {
    for (int i = 0; i < kSyncs; ++i) {
      // Half way, until some poll has seen a synced catalogue, so the check below is
      // made while syncs still run, however the threads are scheduled.
      if (i == kSyncs / 2) eventually([&] { return checked > 0; });
      b->sync_media_models();
    }
    done = true;
  });
  std::vector<std::thread> pollers;
  for (int t = 0; t < 3; ++t)
    pollers.emplace_back([&] {
      while (!done) {
        json s = b->poll_state();
        ++polls;
        std::int64_t v = s["models_version"];
        if (v == 1) continue;  // still the built-in catalogues
        ++checked;
        const json& vm = s["video_models"]["m"];
        if (vm["marker"] != v - 1 || s["image_models"]["i"]["marker"] != v - 1) ++mismatches;
        if (vm["prices"] != json({{"5", v - 1}})) ++unnormalised;
        b->log("poll");  // log lines from every thread meanwhile
      }
    });
  syncer.join();
  for (auto& t : pollers) t.join();

  EXPECT_GT(polls.load(), 0);
  EXPECT_GT(checked.load(), 0) << "no poll saw a synced catalogue";
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(unnormalised.load(), 0);
  EXPECT_EQ(b->catalogues().models_version, kSyncs + 1);
}

// Two synchronisations at the same time each raise the version once, and the cache file
// always holds a catalogue that some applied step wrote.
TEST_F(ConcurrencyTest, ParallelSyncsRaiseTheVersionOncePerApply) {
  FakeService svc;
  site = svc.url();
  auto b = make();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 10; ++i) b->sync_media_models();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(b->catalogues().models_version, 41);
  EXPECT_EQ(file_json(cache_path())["video_models"],
            FakeService::default_catalogue()["video_models"]);
}

// Settings saves from two page threads never interleave: the file is always one whole
// record, and the snapshot's config is one save's picture.
TEST_F(ConcurrencyTest, SavesAndSnapshotsDoNotInterleave) {
  auto b = make();
  b->save_config(json{{"active_tab", "video"}, {"image_prompt", "video"}});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread tabs([&] {
    for (int i = 0; i < 40; ++i)
      b->save_config(json{{"active_tab", i % 2 ? "image" : "video"},
                          {"image_prompt", i % 2 ? "image" : "video"}});
    stop = true;
  });
  std::thread keys([&] {
    for (int i = 0; !stop; ++i) b->save_config(json{{"api_key", "k" + std::to_string(i)}});
  });
  while (!stop) {
    json c = b->get_init_state()["config"];
    if (c["active_tab"] != c["image_prompt"]) ++torn;
  }
  tabs.join();
  keys.join();
  EXPECT_EQ(torn.load(), 0);
  json f = file_json(cfg_path());
  EXPECT_TRUE(f.is_object());
  EXPECT_EQ(f["active_tab"], "image");
}

}  // namespace
}  // namespace vemto::testing

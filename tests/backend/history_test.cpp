// A history counts and saves every change that changed something, under the lock it
// shares with the log, and tells of a failed save once per job the file does not hold.
#include "backend/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/data_files.h"
#include "support/temp_dir.h"

namespace vemto::testing {
namespace {

namespace fs = std::filesystem;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.str("jobs.json");
    hist.load(file, json::array({{{"id", "v1"}}}));
  }
  std::uint64_t changes() const {
    return hist.read_counted([](const json&, std::uint64_t n) { return n; });
  }
  json on_disk() const { return load_json(file, nullptr); }

  TempDir dir{"vemto-history"};
  std::string file;
  std::mutex lock;
  HeldHistoryLines held;
  History hist{lock, held, History::Kind::Video};
};

TEST_F(HistoryTest, AnEditIsCountedAndSavedUnlessItSaysItChangedNothing) {
  struct Case {
    const char* name;
    std::function<void(History&)> change;
    bool kept;  // counted and in the file
  };
  const Case cases[] = {
      {"an edit that answers nothing",
       [](History& h) { h.change([](json& l) {
                          l.push_back({{"id", "v2"}});
                        }); }, true},
      {"an edit that answers true",
       [](History& h) {
         h.change([](json& l) {
           l.push_back({{"id", "v2"}});
           return true;
         });
       },
       true},
      {"an edit that answers false", [](History& h) { h.change([](json&) { return false; }); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    const std::uint64_t before = changes();
    c.change(hist);
    EXPECT_EQ(changes(), before + (c.kept ? 1 : 0));
    if (c.kept)
      EXPECT_EQ(on_disk(), hist.copy());
    else
      EXPECT_FALSE(fs::exists(file));
    // The lock is free again after every change.
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

TEST_F(HistoryTest, AFailedSaveIsToldOncePerJobAndRetriedWithoutCounting) {
  fs::path gone = dir.path() / "gone";
  hist.load((gone / "jobs.json").string(), json::array());
  hist.change([](json& l) { l = json::array({{{"id", "v1"}}, {{"id", "v2"}}}); });
  ASSERT_EQ(held.lines.size(), 2u);  // v1 and v2 are in memory only
  EXPECT_NE(held.lines[1]["msg"].get<std::string>().find("v2"), std::string::npos);
  EXPECT_TRUE(held.due);

  hist.change([](json& l) { l[0]["status"] = "queued"; });
  EXPECT_EQ(held.lines.size(), 2u);  // the same jobs: nothing new to tell
  hist.change([](json& l) { l.push_back({{"id", "v3"}}); });
  ASSERT_EQ(held.lines.size(), 3u);
  EXPECT_NE(held.lines[2]["msg"].get<std::string>().find("v3"), std::string::npos);

  held.lines.clear();
  fs::create_directories(gone);
  const std::uint64_t before = changes();
  {
    std::lock_guard<std::mutex> g(lock);
    hist.retry_save(g);
    held.note();
  }
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(load_json((gone / "jobs.json").string(), nullptr), hist.copy());
  EXPECT_FALSE(held.due);
}

}  // namespace
}  // namespace vemto::testing

// Polls that reuse the last enrichment must answer exactly what a fresh backend answers
// over the same files, whatever changed in between, inside or outside the output folder.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "backend_fixture.h"

namespace vemto::testing {
namespace {

using namespace std::chrono_literals;

// Builds a small gallery on disk, with files in the output folder, files elsewhere and a link, and
// compares a backend that has already polled with one newly made over the same files. The table of
// Change values supplies the disk edits for the parameterized test, written with put, grow and
// age. A backend is polled twice before it is disturbed: the first poll fills what is kept, and
// the second may reuse it. The other tests use the same gallery to check list versions, history
// writers, log lines, catalogues and trackers.
struct Gallery {
  fs::path out, away;  // the output folder, and a folder of files kept elsewhere
  fs::path hidden;     // a folder only a link leads to
};

// Creates missing parent folders and truncates an existing file, so one helper serves for new
// files, replacements and, with 0 bytes, empty ones. The stream is a temporary, closed when the
// statement ends, so the content is in place on return.
void put(const fs::path& p, std::size_t bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

// Appends, so the name stays and only size and write time move: v_in.mp4 goes from 2048 to 302048
// bytes.
void grow(const fs::path& p) {
  std::ofstream(p, std::ios::binary | std::ios::app) << std::string(300000, 'y');
}

// Moves the write time back from its present value, which changes the order by time without
// touching name or size.
void age(const fs::path& p, std::chrono::hours by) {
  fs::last_write_time(p, fs::last_write_time(p) - by);
}

// The name also becomes the suffix of the test's name, so it must be unique and hold just letters,
// digits and underscores.
struct Change {
  const char* name;
  std::function<void(const Gallery&)> apply;
};

// Serves TEST_P and TEST_F alike. A TEST_F body must not call GetParam(), which has a value only
// in the parameterized test.
class PollCacheTest : public BackendTest, public ::testing::WithParamInterface<Change> {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    g.out = root / "out";
    g.away = root / "away";
    g.hidden = root / "hidden";
    put(g.out / "v_in.mp4", 2048);
    put(g.away / "v_out.mp4", 2048);
    put(g.out / "v_empty.mp4", 0);
    put(g.out / "loose_a.mp4", 700);
    put(g.out / "loose_b.mp4", 900);
    // Leaves loose_a the newer of the two. The reordering case later ages loose_a by 10 hours,
    // which puts it behind loose_b's 5.
    age(g.out / "loose_b.mp4", 5h);
    put(g.out / "i_in.png", 1500);
    put(g.away / "pics" / "i_out.jpg", 1500);
    put(g.out / "loose_c.webp", 600);
    // This folder exists but is empty, while "gone" is not created at all, so a file appearing in
    // a known folder and one arriving together with its folder are separate cases.
    fs::create_directories(g.away / "later");
    put(g.hidden / "target.jpg", 800);
    // The link lies in the output folder but its target does not: when the target grows, nothing
    // in the output folder itself changes.
    fs::create_symlink(g.hidden / "target.jpg", g.out / "linked.jpg");
    // Order matters here: later tests reach v_in as entry 0 and v_empty as entry 2. v_missing,
    // v_later and v_none start without a file, so that cases can make one appear.
    hist = json::array({
        json{{"id", "v_in"}, {"status", "completed"}, {"time", "2025-01-02 10:00"}},
        json{{"id", "v_out"}, {"file_path", (g.away / "v_out.mp4").string()}},
        json{{"id", "v_empty"}, {"status", "processing"}},
        json{{"id", "v_missing"}, {"file_path", (g.away / "gone" / "v_missing.mp4").string()}},
        json{{"id", "v_later"}, {"file_path", (g.away / "later" / "v_later.mp4").string()}},
        json{{"id", "v_none"}},
    });
    image_hist = json::array({
        json{{"id", "i_in"}, {"file_name", "i_in.png"}},
        json{{"id", "i_out"}, {"file_path", (g.away / "pics" / "i_out.jpg").string()}},
        json{{"id", "i_link"}, {"file_path", (g.out / "linked.jpg").string()}},
        json{{"id", "i_none"}},
    });
  }

  // Each backend gets its own copy of the lists, but the same port and folder. The port has to
  // match, because it affects the version of the enriched lists.
  std::unique_ptr<StudioBackend> backend() {
    auto b = make();
    b->port = 41234;
    b->out_dir.set(g.out.string());
    b->hist.change([&](json& list) { list = hist; });
    b->image_hist.change([&](json& list) { list = image_hist; });
    return b;
  }

  // Keeps just the two history lists, so that comparing two backends says nothing about their logs
  // or other state.
  static json lists(StudioBackend& b) {
    json s = b.poll_state();
    return json{{"video", s["video_history"]}, {"image", s["image_history"]}};
  }

  Gallery g;
  json hist, image_hist;
};

TEST_P(PollCacheTest, AnswersAsAFreshBackendAfterTheChange) {
  auto kept = backend();
  lists(*kept);
  const json before = lists(*kept);  // now served from what the first poll saw
  // Compared before the change as well, so that a later mismatch points to the change and not to
  // plain reuse.
  EXPECT_EQ(before, lists(*backend()));

  GetParam().apply(g);
  std::this_thread::sleep_for(20ms);  // nothing waits for the kernel's events but a poll
  const json fresh = lists(*backend());
  // Asked twice on purpose: the first poll must notice the change, and the second, which may reuse
  // the first one's result, must not fall back to the older answer.
  EXPECT_EQ(lists(*kept), fresh);
  EXPECT_EQ(lists(*kept), fresh) << "the poll after the change";
  EXPECT_NE(before, fresh) << "the case changes nothing the gallery shows";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PollCacheTest,
    ::testing::Values(
        Change{"history_file_grows_inside", [](const Gallery& g) { grow(g.out / "v_in.mp4"); }},
        Change{"history_file_grows_outside", [](const Gallery& g) { grow(g.away / "v_out.mp4"); }},
        Change{"empty_file_fills", [](const Gallery& g) { grow(g.out / "v_empty.mp4"); }},
        Change{"file_emptied", [](const Gallery& g) { fs::resize_file(g.out / "v_in.mp4", 0); }},
        Change{"history_file_vanishes_inside",
               [](const Gallery& g) { fs::remove(g.out / "v_in.mp4"); }},
        Change{"history_file_vanishes_outside",
               [](const Gallery& g) { fs::remove(g.away / "v_out.mp4"); }},
        Change{"history_file_appears_inside",
               [](const Gallery& g) { put(g.out / "v_none.mp4", 99); }},
        Change{"history_file_appears_outside",
               [](const Gallery& g) { put(g.away / "later" / "v_later.mp4", 99); }},
        Change{"missing_folder_appears_with_file",
               [](const Gallery& g) { put(g.away / "gone" / "v_missing.mp4", 99); }},
        Change{"outside_folder_replaced",
               [](const Gallery& g) {
                 // The path stays the same while the folder behind it becomes another one, and
                 // i_out.jpg shrinks from 1500 to 77 bytes. Whatever is tied to the old folder
                 // would go on following pics_old.
                 fs::rename(g.away / "pics", g.away / "pics_old");
                 put(g.away / "pics" / "i_out.jpg", 77);
               }},
        Change{"link_target_grows", [](const Gallery& g) { grow(g.hidden / "target.jpg"); }},
        Change{"loose_file_appears", [](const Gallery& g) { put(g.out / "new_one.jpeg", 10); }},
        Change{"loose_file_vanishes", [](const Gallery& g) { fs::remove(g.out / "loose_a.mp4"); }},
        Change{"loose_file_renamed",
               [](const Gallery& g) { fs::rename(g.out / "loose_a.mp4", g.out / "loose_z.mp4"); }},
        Change{"loose_file_moved_in",
               [](const Gallery& g) {
                 // Written outside first, so the file enters the output folder by a rename alone,
                 // with no write there.
                 put(g.away / "moving.png", 50);
                 fs::rename(g.away / "moving.png", g.out / "moving.png");
               }},
        Change{"loose_file_reordered_by_time",
               [](const Gallery& g) { age(g.out / "loose_a.mp4", 10h); }},
        Change{"image_file_grows_outside",
               [](const Gallery& g) { grow(g.away / "pics" / "i_out.jpg"); }},
        Change{"output_folder_renamed_and_replaced",
               [](const Gallery& g) {
                 // The old files leave with the renamed folder, and put() makes a new one at the
                 // same path holding a 5-byte v_in.mp4.
                 fs::rename(g.out, g.out.string() + "_old");
                 put(g.out / "v_in.mp4", 5);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// What the bridge relies on: one version for one content, a new one for any change.
TEST_F(PollCacheTest, VersionsFollowTheContent) {
  auto b = backend();
  const auto first = b->enriched_video_list();
  const auto again = b->enriched_video_list();
  EXPECT_EQ(again.version, first.version);
  EXPECT_EQ(*again.value, *first.value);

  grow(g.out / "loose_a.mp4");
  const auto grown = b->enriched_video_list();
  EXPECT_NE(grown.version, first.version);

  // An edit in memory alone: no media file changes, yet the version must.
  b->hist.change([](json& list) { list[0]["status"] = "failed"; });
  const auto edited = b->enriched_video_list();
  EXPECT_NE(edited.version, grown.version);
  EXPECT_EQ((*edited.value)[0]["status"], "failed");

  b->port = 41235;
  EXPECT_NE(b->enriched_video_list().version, edited.version);
  // An image change leaves the video list's version alone, and the other way round.
  const auto images = b->enriched_image_list();
  // Both versions are taken before the image grows. i_in.png shares its folder with the videos, so
  // activity in that folder must not by itself give the video list a new version.
  const auto videos = b->enriched_video_list();
  grow(g.out / "i_in.png");
  EXPECT_NE(b->enriched_image_list().version, images.version);
  EXPECT_EQ(b->enriched_video_list().version, videos.version);
}

// The log lines and the catalogues cross the bridge as lists of their own: each keeps its
// version while it reads the same, and takes a new one for any change, a cleared log too.
// A poll trusts its last enrichment while the history's change count stands still, so
// every writer of a history must count its change.
TEST_F(PollCacheTest, EveryHistoryWriterShowsAtTheNextPoll) {
  struct Writer {
    const char* name;
    std::function<void(StudioBackend&)> write;
    const char* list;
    const char* id;
    const char* status;  // the entry's status afterwards; null: the entry is gone
  };
  const std::vector<Writer> writers = {
      {"video entry deleted", [](StudioBackend& b) { b.delete_history_item("v_none"); }, "video",
       "v_none", nullptr},
      {"video entry updated",
       [](StudioBackend& b) {
         b._update_hist_item("v_empty", json{{"status", "failed"}});
       },
       "video", "v_empty", "failed"},
      {"image entry deleted", [](StudioBackend& b) { b.delete_image_item("i_none"); }, "image",
       "i_none", nullptr},
  };
  // Each writer gets its own backend, so one case's deletion cannot hide or cause the result of
  // the next.
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    auto b = backend();
    lists(*b);  // the first enrichment sets the folder watches
    lists(*b);  // the one a quiet poll reuses
    w.write(*b);
    const json after = lists(*b)[w.list];
    const json* entry = nullptr;
    // An entry without an id yields null here, which equals no writer's id. The pointer stays
    // valid because `after` outlives it.
    for (const auto& e : after)
      if (e.value("id", json()) == w.id) entry = &e;
    if (!w.status) {
      EXPECT_EQ(entry, nullptr);
    } else {
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ((*entry)["status"], w.status);
    }
  }
}

TEST_F(PollCacheTest, LogLinesAndCataloguesKeepTheirVersionUntilTheyChange) {
  auto b = backend();
  // Collects the version of each separately carried list, and checks that the state holds null
  // under that key, so the content is not sent twice.
  auto versions = [&] {
    std::map<std::string, std::uint64_t> out;
    const auto parts = b->poll_state_parts();
    for (const auto& [key, list] : parts.lists) {
      EXPECT_TRUE(parts.state.at(key).is_null()) << key;
      out[key] = list.version;
    }
    return out;
  };
  auto replace_catalogue = [&](const char* key) {
    // The slot is swapped under the catalogue lock. The copy compares equal, but it is a new
    // object and so must get a new version.
    std::lock_guard<std::mutex> g(b->catalogue_guard);
    auto& slot = std::string(key) == "video_models" ? b->video_models : b->image_models;
    slot = std::make_shared<const json>(*slot);  // equal content, a new catalogue
  };
  // `changed` is exact: the lists named there must take a new version, and the others must keep
  // theirs.
  const struct {
    const char* name;
    std::function<void()> change;
    std::set<std::string> changed;
  } cases[] = {
      {"nothing", [] {}, {}},
      {"a new line", [&] { b->log("dòng mới"); }, {"logs"}},
      {"the same text again", [&] { b->log("dòng mới"); }, {"logs"}},
      {"lines cleared",
       [&] {
         std::lock_guard<std::mutex> g(b->_lock);
         b->logs.clear();
       },
       {"logs"}},
      {"the video catalogue replaced",
       [&] { replace_catalogue("video_models"); },
       {"video_models"}},
      {"the image catalogue replaced",
       [&] { replace_catalogue("image_models"); },
       {"image_models"}},
  };
  // With 130 lines the log is already longer than the 120 a poll answers, so a new line shifts the
  // window without changing its length.
  for (int i = 0; i < 130; ++i) b->log("dòng " + std::to_string(i));
  auto before = versions();
  EXPECT_EQ((std::set<std::string>{"video_history", "image_history", "logs", "video_models",
                                   "image_models"}),
            [&] {
              std::set<std::string> keys;
              for (const auto& [key, v] : before) keys.insert(key);
              return keys;
            }());
  for (const auto& c : cases) {
    c.change();
    const auto after = versions();
    for (const auto& [key, version] : after)
      EXPECT_EQ(version != before[key], c.changed.count(key) > 0) << c.name << ": " << key;
    // A second reading with nothing done in between must match, so a change moves the version once
    // and not at each poll.
    EXPECT_EQ(versions(), after) << c.name << ": the poll after";
    before = after;
  }
}

// Whatever the poll kept, the whole answer reads as it would from a fresh backend.
TEST_F(PollCacheTest, KeptLogLinesReadAsTheLog) {
  auto b = backend();
  // Works out the expected answer from the log itself: its last 120 lines, or all of them if there
  // are fewer. Of 125 lines it skips the first 5.
  auto newest = [&] {
    const auto lines = log_lines(*b);
    return json(
        std::vector<json>(lines.size() > 120 ? lines.end() - 120 : lines.begin(), lines.end()));
  };
  for (int i = 0; i < 125; ++i) b->log("dòng " + std::to_string(i), i % 2 ? "warn" : "info");
  EXPECT_EQ(b->poll_state()["logs"], newest());
  b->log("một dòng nữa", "error");
  EXPECT_EQ(b->poll_state()["logs"], newest());
  EXPECT_EQ(b->poll_state()["logs"].back()["msg"], "một dòng nữa");
  {
    std::lock_guard<std::mutex> g(b->_lock);
    b->logs.clear();
  }
  EXPECT_EQ(b->poll_state()["logs"], json::array());
  const json video_models = *b->catalogues().video_models;
  EXPECT_EQ(b->poll_state()["video_models"], video_models);
}

TEST_F(PollCacheTest, TrackersAndTheOutputFolderAreReadAtEveryPoll) {
  auto b = backend();
  lists(*b);
  lists(*b);
  // Starting a tracker touches neither a file nor the history, so a kept enrichment must still
  // take this flag anew.
  b->trackers.add("v_empty", std::make_shared<Event>());
  EXPECT_EQ(lists(*b)["video"][2]["tracking"], true);
  const fs::path other = root / "other";
  put(other / "elsewhere.mp4", 10);
  b->out_dir.set(other.string());
  // The comparison backend needs the same folder and tracker, or the lists would differ for
  // reasons unrelated to reuse.
  auto fresh = backend();
  fresh->out_dir.set(other.string());
  fresh->trackers.add("v_empty", std::make_shared<Event>());
  EXPECT_EQ(lists(*b), lists(*fresh));
}

}  // namespace
}  // namespace vemto::testing

// The gallery lists built from the histories and the output folder.
#include <dirent.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "backend/local_time.h"
#include "backend_fixture.h"

namespace vemto::testing {
namespace {

using ::testing::ElementsAre;

// Checks the two gallery builders, _enrich_hist for videos and _enrich_image_hist for images,
// against real files in a temporary output folder. A test puts files there, replaces a history
// list, calls the builder and compares the JSON, often as written text so that key order and
// number form count too. The result holds the history's entries first, then the media files that
// no entry claimed. SetUp fixes the folder path and the port once, so a test that changes out_dir
// must build its paths itself.
class EnrichTest : public BackendTest {
 public:
  void SetUp() override {
    BackendTest::SetUp();
    b = make();
    // url() spells out the same 4321, so the two have to change together.
    b->port = 4321;
    out = default_out;
  }
  // An mtime of 0 leaves the time of writing, so a test that depends on order passes explicit
  // times.
  fs::path put(const std::string& name, std::size_t bytes, std::time_t mtime = 0) {
    fs::path p = out / name;
    write_text(p, std::string(bytes, 'x'));
    if (mtime) set_mtime(p, mtime);
    return p;
  }
  static void set_mtime(const fs::path& p, std::time_t t) {
    struct utimbuf u {
      t, t
    };
    // A fatal assertion needs a function that returns void, so it could not stand in put. On
    // failure it ends this helper only, and the calling test runs on.
    ASSERT_EQ(utime(p.c_str(), &u), 0);
  }
  // The list is taken by value and moved in, so a caller's own copy stays usable for a later
  // comparison.
  void set_hist(json h) {
    b->hist.change([&](json& list) { list = std::move(h); });
  }
  void set_image_hist(json h) {
    b->image_hist.change([&](json& list) { list = std::move(h); });
  }
  // The folder's names in the order the system lists them.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    DIR* d = opendir(out.c_str());
    // readdir promises no order, so tests that depend on it work out their expectation from the
    // same folder instead of writing it down.
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    closedir(d);
    return names;
  }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(text_of(e["id"]));
    return out;
  }
  // Joins the path unescaped, so it only fits paths whose characters the backend leaves as they
  // are; the test with accents and blanks spells out its addresses.
  std::string url(const char* route, const fs::path& p) const {
    return std::string("http://127.0.0.1:4321") + route + p.string();
  }

  std::unique_ptr<StudioBackend> b;
  fs::path out;
};

// One file and one entry must give one row: the id leads to job_1.mp4, which would otherwise be
// listed a second time as unclaimed.
TEST_F(EnrichTest, EntryClaimsItsFileByTheSanitisedId) {
  put("job_1.mp4", 5);
  set_hist(json::parse(R"([{"id": "job/1", "type": "video", "model": "m", "status": "completed",
                            "progress": 100}])"));
  // "job/1" sanitises to "job_1", but its own path is job_1.mp4 too.
  json list = b->_enrich_hist();
  ASSERT_EQ(list.size(), 1u);
  const json& e = list[0];
  EXPECT_THAT(keys_of(e), ElementsAre("id", "type", "model", "status", "progress", "has_file",
                                      "file_path", "video_url", "file_size_mb", "tracking"));
  EXPECT_EQ(e["has_file"], true);
  EXPECT_EQ(e["file_path"], (out / "job_1.mp4").string());
  EXPECT_EQ(e["video_url"], url("/video?file=", out / "job_1.mp4"));
  EXPECT_TRUE(e["file_size_mb"].is_number_float());
  // Five bytes are about 0.000005 MiB and round to 0.0, still written as a float.
  EXPECT_EQ(write_json(e["file_size_mb"]), "0.0");
  EXPECT_EQ(e["tracking"], false);
}

TEST_F(EnrichTest, EntryWithoutFileAndExistingKeysKeepTheirPlace) {
  // The stored 9 and true are stale on purpose: both are replaced where they stand, while the
  // missing type, has_file and video_url are added at the end.
  set_hist(json::parse(R"([{"file_size_mb": 9, "id": "v1", "tracking": true, "file_path": ""}])"));
  json e = b->_enrich_hist()[0];
  EXPECT_THAT(keys_of(e), ElementsAre("file_size_mb", "id", "tracking", "file_path", "type",
                                      "has_file", "video_url"));
  // Without a file the size is the integer 0, not 0.0; comparing the written text tells the two
  // apart.
  EXPECT_EQ(write_json(e), R"({"file_size_mb": 0, "id": "v1", "tracking": false, "file_path": "", )"
                           R"("type": "video", "has_file": false, "video_url": ""})");
}

TEST_F(EnrichTest, SizesRoundHalfToEven) {
  // Integer division cuts 5242.88 to 5242, so the file has 1053818 bytes, about 1.004999 MiB.
  put("a.mp4", 1048576 + 5 * 1048576 / 1000);  // 1.005 MiB: stored just below the half
  put("b.mp4", 3 * 1048576 / 2);
  set_hist(json::parse(R"([{"id": "a"}, {"id": "b"}])"));
  json list = b->_enrich_hist();
  EXPECT_EQ(write_json(list[0]["file_size_mb"]), "1.0");
  EXPECT_EQ(write_json(list[1]["file_size_mb"]), "1.5");
  // 1280 / 1024 is 1.25, which binary floating point holds exactly, so this is a true tie;
  // rounding halves up would give 1.3.
  put("i.png", 1024 * 5 / 4);  // exactly 1.25 KiB: the half goes to the even 1.2
  set_image_hist(json::parse(R"([{"id": "i", "file_name": "i.png"}])"));
  EXPECT_EQ(write_json(b->_enrich_image_hist()[0]["file_size_kb"]), "1.2");
}

// The folder scan ignores the extension's case, so the id claims clip.MP4 and no second row
// appears. The entry's own path is clip.mp4, which a case-sensitive file system does not find.
TEST_F(EnrichTest, UpperCaseExtensionIsClaimedButNotFound) {
  put("clip.MP4", 10);
  set_hist(json::parse(R"([{"id": "clip"}])"));
  json list = b->_enrich_hist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["has_file"], false);
}

TEST_F(EnrichTest, FilePathElsewhereStillClaimsTheOutputFolderFile) {
  fs::path other = root / "other" / "x.mp4";
  write_text(other, "1234");
  put("v9.mp4", 10);
  // The braces make a list of one object. Its id still claims v9.mp4, so that file gets no row of
  // its own although the entry shows the other path.
  set_hist(json{{{"id", "v9"}, {"file_path", other.string()}}});
  json list = b->_enrich_hist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["file_path"], other.string());
  EXPECT_EQ(list[0]["has_file"], true);
}

// A size of zero counts as no file on both ways into the list: the unclaimed file gets no row, and
// the claimed one leaves its entry with has_file false.
TEST_F(EnrichTest, EmptyFilesAreNeverShown) {
  put("empty.mp4", 0);
  put("named.mp4", 0);
  set_hist(json::parse(R"([{"id": "named"}])"));
  json list = b->_enrich_hist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["has_file"], false);
}

TEST_F(EnrichTest, OnlyTheNewestEntryOfAnIdAndForeignShapesPassedOver) {
  // The first v1 stands nearest the front and wins, so n is 1. Items that are not objects, and ids
  // that are missing, null, empty or 0, give no row.
  set_hist(json::parse(R"([{"id": "v1", "n": 1}, 7, {"id": "v1", "n": 2}, {"id": ""},
                           {"id": null}, {"id": 0}, {"n": 3}, ["x"], {"id": "v2"}])"));
  json list = b->_enrich_hist();
  EXPECT_THAT(ids(list), ElementsAre("v1", "v2"));
  EXPECT_EQ(list[0]["n"], 1);
  // A single pair in braces becomes an object, so the history is no list at all, and the folder is
  // empty too.
  set_hist(json{{"not", "a list"}});
  EXPECT_EQ(b->_enrich_hist(), json::array());
}

TEST_F(EnrichTest, TrackingFollowsTheRegistry) {
  set_hist(json::parse(R"([{"id": "a"}, {"id": "b"}, {"id": 5}])"));
  // An id's presence in the registry sets the flag; no tracking thread has to run.
  b->trackers.add("b", std::make_shared<Event>());
  b->trackers.add("5", std::make_shared<Event>());
  json list = b->_enrich_hist();
  EXPECT_EQ(list[0]["tracking"], false);
  EXPECT_EQ(list[1]["tracking"], true);
  // The service may send an id as a number; its tracker carries the id's text form.
  EXPECT_EQ(list[2]["tracking"], true);
}

TEST_F(EnrichTest, UnclaimedVideosFollowNewestFirstWithTheirRecord) {
  std::time_t t0 = 1700000000;
  // The times follow neither the order of writing nor the names, so only a sort by modification
  // time gives new, mid, old. The text file is the newest of all and is left out for its
  // extension.
  put("old.mp4", 2 * 1048576, t0);
  put("new.Mp4", 3 * 1048576, t0 + 600);
  put("mid.mp4", 1048576, t0 + 300);
  put("notes.txt", 5, t0 + 900);
  set_hist(json::parse(R"([{"id": "h1"}])"));
  json list = b->_enrich_hist();
  EXPECT_THAT(ids(list), ElementsAre("h1", "new", "mid", "old"));
  const json& e = list[1];
  EXPECT_THAT(keys_of(e),
              ElementsAre("id", "type", "model", "seconds", "status", "progress", "time", "prompt",
                          "has_file", "file_path", "video_url", "file_size_mb", "tracking"));
  EXPECT_EQ(write_json(e), write_json(json{{"id", "new"},
                                           {"type", "video"},
                                           {"model", "Đã lưu trong máy"},
                                           {"seconds", ""},
                                           {"status", "completed"},
                                           {"progress", 100},
                                           {"time", local_time_text(t0 + 600, "%Y-%m-%d %H:%M")},
                                           {"prompt", "Video (new.Mp4)"},
                                           {"has_file", true},
                                           {"file_path", (out / "new.Mp4").string()},
                                           {"video_url", url("/video?file=", out / "new.Mp4")},
                                           {"file_size_mb", 3.0},
                                           {"tracking", false}}));
}

TEST_F(EnrichTest, EqualTimesKeepTheListingOrder) {
  // With equal times only a stable sort keeps the folder's own order, which the names here do not
  // follow.
  for (const char* n : {"c.mp4", "a.mp4", "e.mp4", "b.mp4", "d.mp4"}) put(n, 1, 1700000000);
  std::vector<std::string> expected;
  for (const auto& n : listing()) expected.push_back(n.substr(0, n.size() - 4));
  EXPECT_EQ(ids(b->_enrich_hist()), expected);
}

TEST_F(EnrichTest, MissingOutputFolderGivesOnlyHistory) {
  // This folder is never created: the scan has to find nothing rather than throw, and the history
  // rows still come back.
  b->out_dir.set((root / "nowhere").string());
  set_hist(json::parse(R"([{"id": "v"}])"));
  json list = b->_enrich_hist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["has_file"], false);
  set_image_hist(json::parse(R"([{"id": "i"}])"));
  EXPECT_EQ(b->_enrich_image_hist().size(), 1u);
}

TEST_F(EnrichTest, FolderNamedLikeMediaIsTakenWhenItsSizeReadsAboveZero) {
  fs::create_directories(out / "dir.mp4");
  struct stat st;
  // What st_size says for a folder depends on the file system, so the expected count is worked out
  // at run time.
  ASSERT_EQ(stat((out / "dir.mp4").c_str(), &st), 0);
  json list = b->_enrich_hist();
  EXPECT_EQ(list.size(), st.st_size > 0 ? 1u : 0u);
}

TEST_F(EnrichTest, NonAsciiIdAndPathArePercentEncoded) {
  fs::path dir = root / "Thư mục";
  b->out_dir.set(dir.string());
  fs::create_directories(dir);
  write_text(dir / "__.mp4", "abc");
  write_text(dir / "clip (1).mp4", "abc");
  set_hist(json::parse(R"([{"id": "\u1ea3nh"}])"));  // claims "_nh", which is not there
  json list = b->_enrich_hist();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["has_file"], false);
  // The letter ư is the bytes C6 B0 and ụ is E1 BB A5, each byte escaped on its own; the slashes
  // stay.
  std::string enc_dir = root.string() + "/Th%C6%B0%20m%E1%BB%A5c";
  std::vector<std::string> urls{list[1]["video_url"], list[2]["video_url"]};
  // Both files may carry the same time, so their order is not fixed. Sorted, "__.mp4" comes first
  // because '_' precedes 'c'.
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls[0], "http://127.0.0.1:4321/video?file=" + enc_dir + "/__.mp4");
  EXPECT_EQ(urls[1], "http://127.0.0.1:4321/video?file=" + enc_dir + "/clip%20%281%29.mp4");
}

// The two letters take three and two bytes in UTF-8, yet the id becomes two underscores and not
// five.
TEST_F(EnrichTest, NonAsciiIdClaimsOneUnderscorePerCharacter) {
  put("__.mp4", 3);
  set_hist(json::parse(R"([{"id": "\u1ea3\u00e0"}])"));
  json list = b->_enrich_hist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["has_file"], true);
  EXPECT_EQ(list[0]["file_path"], (out / "__.mp4").string());
}

TEST_F(EnrichTest, ImageEntryPathFromFileNameClaimsItsBaseName) {
  put("vemto_img_1.webp", 2048);
  // Shares the base name with the entry's webp file, so it is claimed as well and gets no row.
  put("vemto_img_1.png", 2048);
  put("other.jpg", 1024);
  set_image_hist(json::parse(R"([{"id": "vemto_img_1", "type": "image", "model": "m",
                                  "file_name": "vemto_img_1.webp"}])"));
  json list = b->_enrich_image_hist();
  EXPECT_THAT(ids(list), ElementsAre("vemto_img_1", "other"));
  const json& e = list[0];
  EXPECT_THAT(keys_of(e), ElementsAre("id", "type", "model", "file_name", "has_file", "file_path",
                                      "image_url", "file_size_kb"));
  EXPECT_EQ(e["file_path"], (out / "vemto_img_1.webp").string());
  EXPECT_EQ(e["image_url"], url("/image?file=", out / "vemto_img_1.webp"));
  EXPECT_EQ(write_json(e["file_size_kb"]), "2.0");
}

TEST_F(EnrichTest, ImageEntryPathRules) {
  fs::path elsewhere = root / "pics" / "keep.jpeg";
  write_text(elsewhere, "12");
  put("keep.png", 5);  // claimed by the base name of the entry's path elsewhere
  put("byid.png", 5);  // claimed by the id's fallback path
  put("empty_name.png", 5);
  // The three entries find their paths by file_path, by id plus .png, and by an empty file_name.
  // The last claims nothing, so empty_name.png follows as a row of its own.
  set_image_hist(json{{{"id", "e1"}, {"file_path", elsewhere.string()}},
                      {{"id", "byid"}},
                      {{"id", "e3"}, {"file_name", ""}}});
  json list = b->_enrich_image_hist();
  EXPECT_THAT(ids(list), ElementsAre("e1", "byid", "e3", "empty_name"));
  EXPECT_EQ(list[0]["has_file"], true);
  EXPECT_EQ(list[1]["has_file"], true);
  EXPECT_EQ(list[1]["file_path"], (out / "byid.png").string());
  EXPECT_EQ(list[2]["has_file"], false);  // names the folder itself
}

TEST_F(EnrichTest, UnclaimedImageRecord) {
  // Only the last extension is cut, which leaves the id "my.photo", and 1536 / 1024 gives 1.5.
  put("my.photo.JPEG", 1536, 1700000000);
  json list = b->_enrich_image_hist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(write_json(list[0]),
            write_json(json{{"id", "my.photo"},
                            {"type", "image"},
                            {"model", "Đã lưu trong máy"},
                            {"size", "—"},
                            {"prompt", "Ảnh (my.photo.JPEG)"},
                            {"file_path", (out / "my.photo.JPEG").string()},
                            {"file_name", "my.photo.JPEG"},
                            {"has_file", true},
                            {"image_url", url("/image?file=", out / "my.photo.JPEG")},
                            {"file_size_kb", 1.5},
                            {"time", local_time_text(1700000000, "%Y-%m-%d %H:%M")}}));
}

TEST_F(EnrichTest, SameBaseNameDifferentExtensionShowsTheOneListedLast) {
  put("pic.png", 5);
  put("pic.webp", 5);
  put("pic.mp4", 5);  // a video is no image
  // One row stands for a base name and a later file replaces an earlier one, so the expected name
  // is the last image in the folder's own order.
  std::string last;
  for (const auto& n : listing())
    if (n != "pic.mp4") last = n;
  json list = b->_enrich_image_hist();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["file_name"], last);
}

TEST_F(EnrichTest, EnrichmentChangesNothing) {
  // An unclaimed file gives the result an extra row, which must not find its way back into the
  // history.
  put("u.mp4", 5);
  json h = json::parse(R"([{"id": "v1", "status": "queued"}])");
  set_hist(h);
  // The change saved the list; without its file, any write by the enrichment shows.
  fs::remove(hist_path());
  b->_enrich_hist();
  b->_enrich_image_hist();
  EXPECT_EQ(b->hist.copy(), h);
  EXPECT_FALSE(fs::exists(hist_path()));
  // The one line comes from the backend's start; the enrichment logs nothing.
  EXPECT_EQ(log_lines(*b).size(), 1u);
}

}  // namespace
}  // namespace vemto::testing

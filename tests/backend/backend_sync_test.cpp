// Catalogue synchronisation against the fake service.
#include <gmock/gmock.h>

#include "backend_fixture.h"
#include "core/catalogues.h"
#include "core/constants.h"
#include "fake_service/fake_service.h"
#include "platform/http_client.h"

namespace vemto::testing {
namespace {

using fake::FakeReply;
using fake::FakeService;
using ::testing::ElementsAre;

// Shared by the prepared answers and the request counts, so both speak of the same route.
const char* kPath = "/v1/models/media";

// Gives each test its own fake service and a backend pointed at it. Tests prepare an answer, run a
// synchronisation, then look at the result, the catalogues, the cache file and the log.
class SyncTest : public BackendTest {
 public:
  // The order matters: the base is set up first, and site gets the address of the fake before
  // make() builds the backend.
  void SetUp() override {
    BackendTest::SetUp();
    svc = std::make_unique<FakeService>();
    site = svc->url();
    b = make();
  }
  // An applied synchronisation leaves one line of this level and a failed one leaves none, so the
  // count tells how many were applied.
  std::vector<json> success_lines() {
    std::vector<json> out;
    for (const auto& l : log_lines(*b))
      if (l["level"] == "success") out.push_back(l);
    return out;
  }
  // Holds only for a backend that has applied nothing yet, since it expects version 1, the
  // built-in catalogues and no cache file. A failed result still carries both catalogues and the
  // version, so the caller has something to show. The log keeps just its start line, which means
  // the failure is not logged.
  void expect_unchanged(const json& result) {
    EXPECT_EQ(result["ok"], false);
    Catalogues c = b->catalogues();
    EXPECT_EQ(c.models_version, 1);
    EXPECT_EQ(*c.video_models, VIDEO_MODELS());
    EXPECT_EQ(*c.image_models, IMAGE_MODELS());
    EXPECT_EQ(result["video_models"], VIDEO_MODELS());
    EXPECT_EQ(result["image_models"], IMAGE_MODELS());
    EXPECT_EQ(result["version"], 1);
    EXPECT_FALSE(fs::exists(cache_path()));
    EXPECT_TRUE(success_lines().empty());
    EXPECT_EQ(log_lines(*b).size(), 1u);
  }

  // Declared before b and so destroyed after it: the service outlives the backend that talks to
  // it.
  std::unique_ptr<FakeService> svc;
  std::unique_ptr<StudioBackend> b;
};

TEST_F(SyncTest, AppliedAnswerReplacesBothAndWritesTheCache) {
  json cat = FakeService::default_catalogue();
  json r = b->sync_media_models();
  EXPECT_THAT(keys_of(r), ElementsAre("ok", "video_models", "image_models", "version"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["version"], 2);
  EXPECT_EQ(r["video_models"], cat["video_models"]);  // keys kept, extra record keys too
  EXPECT_EQ(r["image_models"], cat["image_models"]);
  Catalogues c = b->catalogues();
  EXPECT_EQ(c.models_version, 2);
  EXPECT_EQ(*c.video_models, cat["video_models"]);

  json cache = file_json(cache_path());
  EXPECT_THAT(keys_of(cache), ElementsAre("video_models", "image_models", "updated_at"));
  EXPECT_EQ(cache["video_models"], cat["video_models"]);
  // The time is stored as a floating-point number, not as text.
  EXPECT_TRUE(cache["updated_at"].is_number_float());

  auto lines = success_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "Đã cập nhật bảng giá & model trực tuyến (2 video, 1 ảnh).");

  // The next start takes the cache.
  auto again = make();
  // A second backend on the same files starts from the cached catalogue, yet its version is 1
  // again. The version counts changes within one run and is not among the keys of the cache.
  EXPECT_EQ(*again->catalogues().video_models, cat["video_models"]);
  EXPECT_EQ(again->catalogues().models_version, 1);
}

// The service offers the same catalogue both times, so the version rises with each applied answer,
// 1 to 2 to 3, and not only when the contents differ.
TEST_F(SyncTest, TwoAppliedInARowRaiseTheVersionTwice) {
  b->sync_media_models();
  json r = b->refresh_media_models();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["version"], 3);
  EXPECT_EQ(success_lines().size(), 2u);
}

TEST_F(SyncTest, OnlyTheImageCatalogueQualifies) {
  // "ok" is the number 1 here, so a true-like value is enough. The empty video map does not
  // qualify and leaves the built-in one in place, without spoiling the image part.
  svc->set_catalogue(json::parse(R"({"ok": 1, "video_models": {},
                                     "image_models": {"i1": {"label": "I1"}, "i2": {}}})"));
  json r = b->sync_media_models();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["version"], 2);
  EXPECT_EQ(r["video_models"], VIDEO_MODELS());
  EXPECT_EQ(*b->catalogues().image_models, json::parse(R"({"i1": {"label": "I1"}, "i2": {}})"));
  ASSERT_EQ(success_lines().size(), 1u);
  // The message counts the models now in use, so the video number is that of the built-in
  // catalogue and not the 0 received.
  EXPECT_EQ(success_lines()[0]["msg"], "Đã cập nhật bảng giá & model trực tuyến (" +
                                           std::to_string(VIDEO_MODELS().size()) +
                                           " video, 2 ảnh).");
}

// Of the seven price keys only "5" and "10" stay. Letters, empty text, a leading zero, a sign and
// a decimal point each drop the entry, while records without a price map pass through untouched.
TEST_F(SyncTest, PriceKeysOfReceivedCatalogueAreWholeNumbers) {
  svc->set_catalogue(json::parse(R"({"ok": true, "video_models": {
      "m": {"prices": {"5": 1, "abc": 2, "": 3, "010": 4, "10": 5, "-1": 6, "1.5": 7}},
      "odd": 7, "no_prices": {"label": "x"}, "bad_prices": {"prices": [1, 2]}}})"));
  json r = b->sync_media_models();
  ASSERT_EQ(r["ok"], true);
  const json& v = *b->catalogues().video_models;
  EXPECT_EQ(write_json(v["m"]["prices"]), R"({"5": 1, "10": 5})");
  EXPECT_EQ(v["odd"], 7);
  EXPECT_EQ(v["no_prices"], json({{"label", "x"}}));
  EXPECT_EQ(v["bad_prices"]["prices"], json({1, 2}));
  // The cache holds the cleaned prices too, so a later start does not bring the dropped keys back.
  EXPECT_EQ(write_json(file_json(cache_path())["video_models"]["m"]["prices"]),
            R"({"5": 1, "10": 5})");
}

// Answers that change nothing.
struct FailCase {
  std::string name;
  FakeReply reply;
};

class SyncFailureTest : public SyncTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(SyncFailureTest, ChangesNothing) {
  svc->answer("GET", kPath, GetParam().reply);
  expect_unchanged(b->sync_media_models());
  EXPECT_EQ(svc->count("GET", kPath), 1u);  // never retried
}

// Only the given key is overwritten and both catalogues stay usable, so a refusal can be due to
// nothing but that value.
json good_catalogue_with(const char* ok_key, json ok_value) {
  json c = FakeService::default_catalogue();
  c[ok_key] = ok_value;
  return c;
}

// Each answer has its own reason to be refused. The OK rows carry good catalogues with a
// false-like or absent flag, and ServerError sends the default catalogue, so there the status
// alone decides. BothEmpty also gives the image part as a list instead of a map.
INSTANTIATE_TEST_SUITE_P(
    Answers, SyncFailureTest,
    ::testing::Values(
        FailCase{"OkFalse", FakeReply::json(200, good_catalogue_with("ok", false))},
        FailCase{"OkNull", FakeReply::json(200, good_catalogue_with("ok", nullptr))},
        FailCase{"OkEmptyText", FakeReply::json(200, good_catalogue_with("ok", ""))},
        FailCase{"OkAbsent", FakeReply::json(200,
                                             [] {
                                               json c = FakeService::default_catalogue();
                                               c.erase("ok");
                                               return c;
                                             }())},
        FailCase{"BothEmpty", FakeReply::json(200, json::parse(R"({"ok": true, "video_models": {},
                                                      "image_models": []})"))},
        FailCase{"BothAbsent", FakeReply::json(200, json::parse(R"({"ok": true})"))},
        FailCase{"Unauthorized", FakeReply::error(401, "Invalid API key")},
        FailCase{"ServerError", FakeReply::json(500, FakeService::default_catalogue())},
        FailCase{"NotJson", FakeReply::text(200, "<html>maintenance</html>")},
        FailCase{"NotAMap", FakeReply::json(200, json::array({1, 2}))}),
    [](const auto& info) { return info.param.name; });

TEST_F(SyncTest, UnreachableServiceChangesNothing) {
  svc.reset();  // the port is closed now
  expect_unchanged(b->sync_media_models());
}

TEST_F(SyncTest, SilentServiceEndsAtTheReadTimeOut) {
  // Changed after make(), so the limit has to be read when the request is made. The answer comes
  // after 3000 ms, far beyond these 200 ms.
  b->durations().models_read_timeout = Millis(200);
  FakeReply slow = FakeReply::json(200, FakeService::default_catalogue());
  slow.delay = Millis(3000);
  svc->answer("GET", kPath, slow);
  json r = b->sync_media_models();
  expect_unchanged(r);  // a late answer would have been applied
}

// A catalogue far larger than a real one (a label of 3 MiB) is refused like a failed
// sync: the page is not frozen by it, and neither is every later start by its cache.
TEST_F(SyncTest, OversizedCatalogueIsRefusedAndTheCacheKept) {
  // Applied first so that there is a catalogue and a cache to lose. That also rules out
  // expect_unchanged, which wants the state of a fresh start.
  ASSERT_EQ(b->sync_media_models()["ok"], true);
  const std::string cached = read_text(cache_path());
  const Catalogues before = b->catalogues();
  json huge = FakeService::default_catalogue();
  huge["video_models"].begin().value()["label"] = std::string(3 << 20, 'x');
  svc->answer("GET", kPath, FakeReply::json(200, huge));
  json r = b->refresh_media_models();
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["version"], before.models_version);
  // Compares the pointers, so the very same object must still be in use, not an equal copy.
  // Holding it in before keeps its address from being reused.
  EXPECT_EQ(b->catalogues().video_models, before.video_models);
  EXPECT_EQ(read_text(cache_path()), cached);
  // The one line comes from the first synchronisation; the refused one adds none.
  EXPECT_EQ(success_lines().size(), 1u);
}

TEST_F(SyncTest, TrickledCatalogueEndsTheRefreshAtItsDeadline) {
  // The read limit is set well above the total one, so it is the 300 ms for the whole request that
  // ends a body arriving in small pieces.
  b->durations().models_read_timeout = Millis(2000);
  b->durations().models_total_timeout = Millis(300);
  svc->answer("GET", kPath,
              FakeReply::trickled(FakeReply::json(200, FakeService::default_catalogue())));
  json r = b->refresh_media_models();
  expect_unchanged(r);
}

struct HeaderCase {
  std::string name;
  std::string key;
  // Empty means that the header must be absent, which is not the same as a header with empty text.
  std::optional<std::string> authorization;
};

class SyncHeaderTest : public SyncTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(SyncHeaderTest, Sends) {
  // Set on the running backend, so the header must be built from the key as it is at the time of
  // the request.
  b->api_key.set(GetParam().key);
  b->sync_media_models();
  auto reqs = svc->requests("GET", kPath);
  // Stops the test here when no request arrived, since reqs[0] would then be out of range.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("User-Agent"), "VemtoVideoStudio/" + APP_VERSION);
  EXPECT_EQ(reqs[0].header("Authorization"), GetParam().authorization);
}

// Blanks around the key are cut, so " k-1 " is sent as "Bearer k-1". A key of blanks only ends up
// empty and, like no key, sends no Authorization header at all.
INSTANTIATE_TEST_SUITE_P(Keys, SyncHeaderTest,
                         ::testing::Values(HeaderCase{"WithKey", " k-1 ", "Bearer k-1"},
                                           HeaderCase{"NoKey", "", std::nullopt},
                                           HeaderCase{"BlankKey", "  \t", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vemto::testing

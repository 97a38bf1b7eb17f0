// InitState, InitConfig and PollState key by key, and the page-call table.
#include <gmock/gmock.h>

#include "backend/page_api.h"
#include "backend_fixture.h"
#include "core/catalogues.h"
#include "core/constants.h"
#include "platform/secret_store.h"

namespace vemto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Holds the one backend a test works on. b starts empty, so a test can put secrets and saved
// config in place before it calls make().
class SnapshotTest : public BackendTest {
 public:
  // Both pointers change under catalogue_guard, so code that takes the same lock cannot see a new
  // video catalogue beside an old image one. New objects are built instead of editing the old
  // ones, so a holder of an earlier pointer keeps what it had. The models version is left alone.
  void set_catalogues(json video, json image) {
    std::lock_guard<std::mutex> g(b->catalogue_guard);
    b->video_models = std::make_shared<const json>(std::move(video));
    b->image_models = std::make_shared<const json>(std::move(image));
  }
  // A member of the derived class is destroyed before its base, so the backend goes before the
  // members of BackendTest.
  std::unique_ptr<StudioBackend> b;
};

// ElementsAre compares in order, so adding, dropping or moving a key in the snapshot fails here,
// not only a changed value.
TEST_F(SnapshotTest, InitStateKeysAndValues) {
  secrets->put(SECRET_API_KEY, "key-1");
  write_cfg({{"email", "a@b.vn"}});
  b = make();
  b->port = 5000;
  json s = b->get_init_state();
  EXPECT_THAT(keys_of(s), ElementsAre("app_name", "app_version", "video_models",
                                      "default_video_model", "image_models", "default_image_model",
                                      "models_version", "logo", "config", "wallet", "update_info",
                                      "update_download", "video_history", "image_history", "logs"));
  EXPECT_EQ(s["app_name"], APP_NAME);
  EXPECT_EQ(s["app_version"], APP_VERSION);
  EXPECT_EQ(s["video_models"], VIDEO_MODELS());
  EXPECT_EQ(s["default_video_model"], DEFAULT_VIDEO_MODEL());
  EXPECT_EQ(s["image_models"], IMAGE_MODELS());
  EXPECT_EQ(s["default_image_model"], DEFAULT_IMAGE_MODEL());
  // The count starts at 1 when no synchronisation has been applied.
  EXPECT_EQ(s["models_version"], 1);
  EXPECT_TRUE(s["logo"].is_string());
  EXPECT_EQ(s["wallet"], b->wallet.get());
  EXPECT_TRUE(s["update_info"].is_null());
  EXPECT_EQ(s["update_download"], b->update_download.get());
  EXPECT_EQ(s["video_history"], json::array());
  EXPECT_EQ(s["image_history"], json::array());
  ASSERT_EQ(s["logs"].size(), 1u);

  const json& c = s["config"];
  EXPECT_THAT(keys_of(c), ElementsAre("api_key", "save_key", "out_dir", "email", "has_session",
                                      "model", "prompt", "opts", "images", "use_images",
                                      "image_model", "image_prompt", "image_size", "active_tab"));
  // The written text is compared, so key order and the exact form of each value count too. The
  // saved file holds only the email and the key comes from the secret store; what remains shows
  // the defaults of a fresh installation.
  EXPECT_EQ(write_json(c), write_json(json{{"api_key", "key-1"},
                                           {"save_key", true},
                                           {"out_dir", default_out.string()},
                                           {"email", "a@b.vn"},
                                           {"has_session", false},
                                           {"model", DEFAULT_VIDEO_MODEL()},
                                           {"prompt", ""},
                                           {"opts", json::object()},
                                           {"images", json::array()},
                                           {"use_images", false},
                                           {"image_model", DEFAULT_IMAGE_MODEL()},
                                           {"image_prompt", ""},
                                           {"image_size", "1024x1024"},
                                           {"active_tab", "video"}}));
}

// How InitConfig reads the saved form values.
struct ConfigCase {
  // Used as the suffix of the test name, so it must be unique in the list and hold only letters
  // and digits.
  std::string name;
  json cfg;
  // Looked up inside the config part of the snapshot, not at its top level.
  std::string key;
  json expected;
};

class InitConfigTest : public SnapshotTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(InitConfigTest, Reads) {
  write_cfg(GetParam().cfg);
  b = make();
  EXPECT_EQ(b->get_init_state()["config"][GetParam().key], GetParam().expected);
}

// Three kinds of reading are covered. Prompt and opts pass through even with an odd type, so a
// saved null stays null while a missing prompt reads as empty text. use_images is reduced to its
// truth: [1] and "yes" give true, 0 gives false. A model name must be text listed in the
// catalogue, or the default replaces it.
INSTANTIATE_TEST_SUITE_P(
    Values, InitConfigTest,
    ::testing::Values(
        ConfigCase{"NullPromptStaysNull", {{"prompt", nullptr}}, "prompt", nullptr},
        ConfigCase{"OddOptsPassAsTheyAre", {{"opts", "x"}}, "opts", "x"},
        ConfigCase{"UseImagesTruthOfList", {{"use_images", {1}}}, "use_images", true},
        ConfigCase{"UseImagesTruthOfZero", {{"use_images", 0}}, "use_images", false},
        ConfigCase{"UseImagesTruthOfText", {{"use_images", "yes"}}, "use_images", true},
        ConfigCase{"ListedModelPassesUnchanged", {{"model", "veo-3.1"}}, "model", "veo-3.1"},
        ConfigCase{"UnlistedModelFallsBack", {{"model", "gone"}}, "model", DEFAULT_VIDEO_MODEL()},
        ConfigCase{"NonTextModelFallsBack", {{"model", 5}}, "model", DEFAULT_VIDEO_MODEL()},
        ConfigCase{"UnlistedImageModelFallsBack",
                   {{"image_model", "x"}},
                   "image_model",
                   DEFAULT_IMAGE_MODEL()},
        ConfigCase{"SavedSizeAndTab",
                   {{"image_size", "1536x1024"}, {"active_tab", "image"}},
                   "active_tab",
                   "image"},
        ConfigCase{"SaveKeyFalse", {{"save_key", false}}, "save_key", false}),
    [](const auto& info) { return info.param.name; });

// Follows the fallback from the saved model to the default, then to the first model listed, then
// to empty text.
TEST_F(SnapshotTest, CatalogueWithoutTheDefaultUsesItsFirstModel) {
  write_cfg({{"model", "b"}, {"image_model", "gone"}});
  b = make();
  // The catalogues are replaced after make(), so this passes only if the choice is made against
  // the current catalogue at each call, not once at the start.
  set_catalogues(json::parse(R"({"a": {}, "b": {}})"), json::parse(R"({"i1": {}, "i2": {}})"));
  json s = b->get_init_state();
  EXPECT_EQ(s["default_video_model"], "a");
  EXPECT_EQ(s["config"]["model"], "b");  // still listed
  EXPECT_EQ(s["default_image_model"], "i1");
  EXPECT_EQ(s["config"]["image_model"], "i1");
  // With nothing listed there is no first model to fall back on, and even the saved "b" gives way
  // to empty text, not null.
  set_catalogues(json::object(), json::object());
  s = b->get_init_state();
  EXPECT_EQ(s["default_video_model"], "");
  EXPECT_EQ(s["config"]["model"], "");
}

// Unlike the first snapshot, this one has email and has_session at its top level and carries no
// config, so form values are not sent again with each poll.
TEST_F(SnapshotTest, PollStateKeysAndValues) {
  b = make();
  // Set on the running backend, so the values below must come from live state and not from the
  // saved file. An email alone does not make has_session true.
  b->user_email.set("e@x");
  b->update_info.set(json{{"version", "2.6.0"}});
  json s = b->poll_state();
  EXPECT_THAT(keys_of(s), ElementsAre("wallet", "update_info", "update_download", "video_history",
                                      "image_history", "logs", "has_session", "email",
                                      "models_version", "video_models", "image_models"));
  EXPECT_EQ(s["update_info"], json({{"version", "2.6.0"}}));
  EXPECT_EQ(s["has_session"], false);
  EXPECT_EQ(s["email"], "e@x");
  EXPECT_EQ(s["models_version"], 1);
  EXPECT_EQ(s["video_models"], VIDEO_MODELS());
  EXPECT_EQ(s["image_models"], IMAGE_MODELS());
}

TEST_F(SnapshotTest, LoginCookieShowsOnlyAsHasSession) {
  secrets->put(SECRET_SESSION_COOKIE, "very-secret-cookie");
  b = make();
  json init = b->get_init_state();
  json poll = b->poll_state();
  EXPECT_EQ(init["config"]["has_session"], true);
  EXPECT_EQ(poll["has_session"], true);
  // Searching the whole written snapshot finds the cookie under any key and at any depth, log
  // messages included.
  EXPECT_THAT(write_json(init), Not(HasSubstr("very-secret-cookie")));
  EXPECT_THAT(write_json(poll), Not(HasSubstr("very-secret-cookie")));
}

struct LogCountCase {
  int lines;  // besides the start line
  // Number of lines expected in the snapshot, the start line included when it still fits.
  std::size_t sent;
  std::string first;
};

class SnapshotLogTest : public SnapshotTest, public ::testing::WithParamInterface<LogCountCase> {};

TEST_P(SnapshotLogTest, NewestOldestFirst) {
  b = make();
  // Each message is its own number, so the first and last messages show exactly which stretch of
  // the log was sent.
  for (int i = 1; i <= GetParam().lines; ++i) b->log(i);
  // The page gets the same stretch of the log from both snapshots, so one set of expectations
  // serves for the two.
  for (const json& s : {b->get_init_state(), b->poll_state()}) {
    ASSERT_EQ(s["logs"].size(), GetParam().sent);
    EXPECT_EQ(s["logs"][0]["msg"], GetParam().first);
    EXPECT_EQ(s["logs"].back()["msg"], std::to_string(GetParam().lines));
  }
}

// A snapshot sends at most the newest 120 lines. With 4 lines plus the start line all 5 fit, so
// the start line comes first. With 249 the first is 249 - 120 + 1 = 130, and with 400 it is 400 -
// 120 + 1 = 281.
INSTANTIATE_TEST_SUITE_P(
    Counts, SnapshotLogTest,
    ::testing::Values(LogCountCase{4, 5, "Khởi động Vemto Studio 2.5.0 sẵn sàng."},
                      LogCountCase{249, 120, "130"}, LogCountCase{400, 120, "281"}));

TEST_F(SnapshotTest, SnapshotsChangeNothing) {
  b = make();
  // Saving first gives a file to compare with; otherwise there might be nothing to read before the
  // snapshots.
  b->save_config();
  std::string cfg_before = read_text(cfg_path());
  b->get_init_state();
  b->poll_state();
  EXPECT_EQ(read_text(cfg_path()), cfg_before);
  // Only the start line is there, so neither the save nor the snapshots write to the log.
  EXPECT_EQ(log_lines(*b).size(), 1u);
  EXPECT_FALSE(fs::exists(hist_path()));
}

TEST_F(SnapshotTest, PageTableRunsOperationsWithPositionalArguments) {
  b = make();
  // The outer braces are the argument list and the inner ones a single object, so save_config
  // receives {"active_tab": "image"} as its first argument.
  EXPECT_EQ(call_page_operation(*b, "save_config", json::array({{{"active_tab", "image"}}})),
            json({{"ok", true}}));
  EXPECT_EQ(file_json(cfg_path())["active_tab"], "image");
  // Null arguments count as none, and save_config also runs without its argument.
  EXPECT_EQ(call_page_operation(*b, "save_config", nullptr), json({{"ok", true}}));
  EXPECT_EQ(call_page_operation(*b, "poll_state", json::array()), b->poll_state());
  EXPECT_EQ(keys_of(call_page_operation(*b, "get_init_state", json::array()))[0], "app_name");
  // refresh_media_models is only looked up here, not called, so this test needs no service.
  for (const char* name : {"get_init_state", "poll_state", "save_config", "refresh_media_models"})
    EXPECT_TRUE(is_page_operation(name)) << name;
}

// Being a method of the backend is not enough to be called from the page: log is used directly by
// other tests and is still refused. Arguments must also fit, so one too many for poll_state and an
// object in place of a list both throw.
TEST_F(SnapshotTest, PageTableRefusesWhatIsNotInIt) {
  b = make();
  EXPECT_THROW(call_page_operation(*b, "log", json::array({"x"})), PageCallError);
  EXPECT_THROW(call_page_operation(*b, "_enrich_hist", json::array()), PageCallError);
  EXPECT_THROW(call_page_operation(*b, "poll_state", json::array({1})), PageCallError);
  EXPECT_THROW(call_page_operation(*b, "save_config", json::object()), PageCallError);
  // The page reaches synchronisation through refresh_media_models, the name that is in the table.
  EXPECT_FALSE(is_page_operation("sync_media_models"));
  EXPECT_FALSE(is_page_operation("headers"));
}

}  // namespace
}  // namespace vemto::testing

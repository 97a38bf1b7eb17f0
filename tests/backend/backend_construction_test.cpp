// Construction from missing, broken and odd data files.
#include <gmock/gmock.h>

#include <functional>
#include <regex>

#include "backend_fixture.h"
#include "core/catalogues.h"
#include "core/constants.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"

namespace vemto::testing {
namespace {

using ::testing::HasSubstr;

class ConstructionTest : public BackendTest {};

// With no data files at all, the fields hold their first values, the default output folder is made
// on disk and nothing is set aside.
TEST_F(ConstructionTest, FreshStartGivesFirstValues) {
  auto b = make();
  EXPECT_EQ(b->cfg, json::object());
  EXPECT_EQ(b->out_dir.get(), default_out.string());
  EXPECT_TRUE(fs::is_directory(default_out));
  EXPECT_TRUE(b->save_key);
  EXPECT_EQ(b->api_key.get(), "");
  EXPECT_EQ(b->user_email.get(), "");
  EXPECT_EQ(b->session_cookie.get(), "");
  EXPECT_EQ(b->window.load(), nullptr);
  EXPECT_EQ(b->port.load(), 0);
  EXPECT_EQ(b->hist.copy(), json::array());
  EXPECT_EQ(b->image_hist.copy(), json::array());
  EXPECT_TRUE(b->trackers.ids().empty());
  EXPECT_FALSE(b->topup_watching);
  EXPECT_FALSE(b->_updating);
  EXPECT_EQ(b->topup_proc.get(), nullptr);

  // Compared as written text and not as JSON values, so the order of the keys counts too. In the
  // download record below, so does the form of the numbers: 0 for percent but 0.0 for the sizes.
  EXPECT_EQ(
      write_json(b->wallet.get()),
      R"({"available": null, "balance": null, "spent": null, "email": "", "updated": "", "error": ""})");
  EXPECT_EQ(b->update_info.get(), nullptr);
  EXPECT_EQ(
      write_json(b->update_download.get()),
      R"({"status": "idle", "percent": 0, "downloaded_mb": 0.0, "total_mb": 0.0, "speed_mb": 0.0, "error": ""})");

  Catalogues c = b->catalogues();
  EXPECT_EQ(c.models_version, 1);
  EXPECT_EQ(*c.video_models, VIDEO_MODELS());
  EXPECT_EQ(*c.image_models, IMAGE_MODELS());
  EXPECT_NE(c.video_models.get(), &VIDEO_MODELS());  // its own copy

  // A clean start logs the greeting alone. The tests further down therefore look for their
  // warnings from index 1 on.
  auto lines = log_lines(*b);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "Khởi động Vemto Studio " + APP_VERSION + " sẵn sàng.");
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_TRUE(
      std::regex_match(lines[0]["time"].get<std::string>(), std::regex(R"(\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(set_aside_files().empty());
}

// Each case writes some data files, builds a backend and checks what it made of them.
struct FileCase {
  std::string name;
  // Both functions are handed the running fixture for its paths and file helpers. arrange has to
  // write its files before the backend exists, because they are read during construction.
  std::function<void(ConstructionTest&)> arrange;
  std::function<void(ConstructionTest&, StudioBackend&)> check;
  int set_aside = 0;  // files expected under a dated name
};

// Derives from ConstructionTest so that the test body can pass itself to arrange and check, which
// take that type.
class ConstructionFileTest : public ConstructionTest,
                             public ::testing::WithParamInterface<FileCase> {};

// The count of set-aside files is checked for each case, so a case that leaves set_aside at 0 also
// proves that its files were accepted as they were.
TEST_P(ConstructionFileTest, Reads) {
  const FileCase& c = GetParam();
  c.arrange(*this);
  auto b = make();
  c.check(*this, *b);
  EXPECT_EQ(set_aside_files().size(), static_cast<std::size_t>(c.set_aside));
}

json models_with_prices(const json& prices) {
  return json{{"m1", {{"label", "M1"}, {"prices", prices}}}};
}

// Files that do not parse, or whose top level is of the wrong kind, expect one file set aside, and
// so does a history with foreign entries in it. Readable files with merely empty, missing or
// unknown values end without a number and expect none.
const std::vector<FileCase> kFileCases = {
    {"SettingsNotJson", [](ConstructionTest& t) { write_text(t.cfg_path(), "{\"out_dir\": "); },
     [](ConstructionTest& t, StudioBackend& b) {
       EXPECT_EQ(b.cfg, json::object());
       EXPECT_EQ(b.out_dir.get(), t.default_out.string());
       EXPECT_TRUE(b.save_key);
     },
     1},
    {"SettingsWithByteOrderMark",
     [](ConstructionTest& t) { write_text(t.cfg_path(), "\xEF\xBB\xBF{\"email\": \"a@b\"}"); },
     [](ConstructionTest&, StudioBackend& b) {
       // The text after the three mark bytes is valid JSON with an email in it. The empty config
       // and email show that the whole file was refused, not read from behind the mark.
       EXPECT_EQ(b.cfg, json::object());
       EXPECT_EQ(b.user_email.get(), "");
     },
     1},
    {"SettingsNotAMap", [](ConstructionTest& t) { write_text(t.cfg_path(), "[1, 2]"); },
     [](ConstructionTest&, StudioBackend& b) { EXPECT_EQ(b.cfg, json::object()); }, 1},
    {"SettingsEmptyOutDir",
     [](ConstructionTest& t) {
       // An empty folder counts as no choice, so the default is used, yet the file itself is sound
       // and stays in place.
       t.write_cfg({{"out_dir", ""}});
     },
     [](ConstructionTest& t, StudioBackend& b) {
       EXPECT_EQ(b.out_dir.get(), t.default_out.string());
     }},
    {"SettingsOutDirIsCreatedAsIs",
     [](ConstructionTest& t) {
       t.write_cfg({{"out_dir", (t.root / "my out").string()}});
     },
     [](ConstructionTest& t, StudioBackend& b) {
       EXPECT_EQ(b.out_dir.get(), (t.root / "my out").string());
       EXPECT_TRUE(fs::is_directory(t.root / "my out"));
       // The default folder is only made when it is needed, not alongside a saved one that works.
       EXPECT_FALSE(fs::exists(t.default_out));
     }},
    {"SettingsKeepUnknownKeysAndFields",
     [](ConstructionTest& t) {
       // save_key is the number 0 here, not false, and must still switch the flag off. The unknown
       // key zeta has to stay in the config with its value.
       t.write_cfg({{"zeta", {1, 2}}, {"email", "u@x.vn"}, {"save_key", 0}});
     },
     [](ConstructionTest&, StudioBackend& b) {
       EXPECT_EQ(b.cfg["zeta"], json({1, 2}));
       EXPECT_EQ(b.user_email.get(), "u@x.vn");
       EXPECT_FALSE(b.save_key);
       // The wallet record already carries the saved email before any balance has been fetched.
       EXPECT_EQ(b.wallet.get()["email"], "u@x.vn");
     }},
    {"HistoryNotAList", [](ConstructionTest& t) { write_text(t.hist_path(), R"({"id": "v1"})"); },
     [](ConstructionTest&, StudioBackend& b) { EXPECT_EQ(b.hist.copy(), json::array()); }, 1},
    {"HistoryCutShort",
     [](ConstructionTest& t) { write_text(t.hist_path(), R"([{"id": "v1", "status")"); },
     [](ConstructionTest&, StudioBackend& b) { EXPECT_EQ(b.hist.copy(), json::array()); }, 1},
    {"HistoryWithForeignEntriesKeepsTheGoodOnes",
     [](ConstructionTest& t) {
       // Of the five entries 5, "x" and null are not maps and are dropped; v1 and v2 stay, in
       // their order.
       write_text(t.hist_path(), R"([{"id": "v1"}, 5, "x", null, {"id": "v2"}])");
     },
     [](ConstructionTest& t, StudioBackend& b) {
       EXPECT_EQ(b.hist.copy(), json::parse(R"([{"id": "v1"}, {"id": "v2"}])"));
       // The file itself now holds the good entries; the original is kept aside.
       EXPECT_EQ(t.file_json(t.hist_path()), b.hist.copy());
       auto aside = t.set_aside_files();
       // An ASSERT, because the next line reads the first element and must not run on an empty
       // list.
       ASSERT_EQ(aside.size(), 1u);
       // The text "x" is found only in the original, so this tells the kept file from the cleaned
       // one.
       EXPECT_THAT(read_text(t.data / aside[0]), HasSubstr("\"x\""));
     },
     1},
    {"ImageHistoryIsRead",
     [](ConstructionTest& t) {
       write_text(t.image_hist_path(), R"([{"id": "vemto_img_1", "type": "image"}])");
     },
     [](ConstructionTest&, StudioBackend& b) {
       EXPECT_EQ(b.image_hist.copy(), json::parse(R"([{"id": "vemto_img_1", "type": "image"}])"));
       EXPECT_EQ(b.hist.copy(), json::array());
     }},
    {"CacheWithEmptyVideoAndCachedImage",
     [](ConstructionTest& t) {
       write_text(t.cache_path(),
                  R"({"video_models": {}, "image_models": {"i1": {"label": "I"}}})");
     },
     [](ConstructionTest&, StudioBackend& b) {
       // An empty video catalogue gives way to the built-in one while the cached image catalogue
       // is still used. In the next case the video key is missing altogether, and then the cached
       // images are ignored as well.
       Catalogues c = b.catalogues();
       EXPECT_EQ(*c.video_models, VIDEO_MODELS());
       EXPECT_EQ(*c.image_models, json::parse(R"({"i1": {"label": "I"}})"));
     }},
    {"CacheWithoutVideoKeyUsesBothBuiltIns",
     [](ConstructionTest& t) {
       write_text(t.cache_path(), R"({"image_models": {"i1": {"label": "I"}}})");
     },
     [](ConstructionTest&, StudioBackend& b) {
       Catalogues c = b.catalogues();
       EXPECT_EQ(*c.video_models, VIDEO_MODELS());
       EXPECT_EQ(*c.image_models, IMAGE_MODELS());
     }},
    {"CacheNotJsonUsesBuiltIns",
     [](ConstructionTest& t) { write_text(t.cache_path(), "not json"); },
     [](ConstructionTest&, StudioBackend& b) {
       EXPECT_EQ(*b.catalogues().video_models, VIDEO_MODELS());
     },
     1},
    {"CachedPricesBecomeWholeNumberKeys",
     [](ConstructionTest& t) {
       // Keys that are not whole numbers ("abc" and the empty one) are dropped, "5" stays, and
       // "010" loses its leading zero, so its price of 300 ends up under "10".
       write_text(
           t.cache_path(),
           write_json(json{{"video_models", models_with_prices(json{
                                                {"5", 100}, {"abc", 1}, {"", 2}, {"010", 300}})}}));
     },
     [](ConstructionTest&, StudioBackend& b) {
       EXPECT_EQ((*b.catalogues().video_models)["m1"]["prices"],
                 json::parse(R"({"5": 100, "10": 300})"));
     }},
};

// The table stands above this line because it must be initialised before its cases are copied. The
// case names become part of the test names, so they have to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Files, ConstructionFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConstructionTest, SavedFolderThatCannotBeMadeFallsBackAndIsKept) {
  // A plain file stands where the folder's parent should be, so making the folder fails whatever
  // rights the test runs with.
  write_text(root / "a_file", "x");
  std::string bad = (root / "a_file" / "out").string();
  write_cfg({{"out_dir", bad}, {"model", "m"}});
  auto b = make();
  EXPECT_EQ(b->out_dir.get(), default_out.string());
  EXPECT_TRUE(fs::is_directory(default_out));

  auto lines = log_lines(*b);
  // The greeting comes first, then one warning that names the folder that could not be made.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["level"], "warn");
  EXPECT_THAT(lines[1]["msg"].get<std::string>(), HasSubstr(bad));

  // The saved choice survives saves until the user picks another folder.
  b->save_config(json{{"active_tab", "image"}});
  // The save changes only the tab, and the file must keep the user's folder, not the default that
  // is in use meanwhile.
  EXPECT_EQ(file_json(cfg_path())["out_dir"], bad);
  std::string chosen = (root / "chosen").string();
  b->save_config(json{{"out_dir", chosen}});
  EXPECT_EQ(file_json(cfg_path())["out_dir"], chosen);
}

TEST_F(ConstructionTest, CorruptFilesAreSetAsideAndLogged) {
  write_text(cfg_path(), "{broken");
  write_text(hist_path(), "{broken");
  auto b = make();
  EXPECT_EQ(set_aside_files().size(), 2u);
  // The broken file is moved away, not copied, so its old path is free for the next save.
  EXPECT_FALSE(fs::exists(cfg_path()));
  auto lines = log_lines(*b);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["level"], "warn");
  // The warnings come in the order settings, then history, and each names the path of its own
  // file.
  EXPECT_THAT(lines[1]["msg"].get<std::string>(), HasSubstr(cfg_path().string()));
  EXPECT_THAT(lines[2]["msg"].get<std::string>(), HasSubstr(hist_path().string()));
  // The first save writes a fresh file; the broken one stays where it was put.
  b->save_config();
  EXPECT_TRUE(file_json(cfg_path()).is_object());
  // Still two: saving over the freed path sets nothing further aside.
  EXPECT_EQ(set_aside_files().size(), 2u);
}

// Where the API key comes from at start.
struct KeySourceCase {
  std::string name;
  json cfg;                           // null: no settings file
  std::optional<std::string> stored;  // the store's entry
  std::optional<std::string> env;     // VEMTO_API_KEY
  std::string expected;
};

class KeySourceTest : public BackendTest, public ::testing::WithParamInterface<KeySourceCase> {};

// The settings, the store and the environment are all filled before make(), since the key is
// chosen during construction.
TEST_P(KeySourceTest, Picks) {
  const auto& c = GetParam();
  if (!c.cfg.is_null()) write_cfg(c.cfg);
  if (c.stored) secrets->put(SECRET_API_KEY, *c.stored);
  if (c.env) setenv("VEMTO_API_KEY", c.env->c_str(), 1);
  auto b = make();
  EXPECT_EQ(b->api_key.get(), c.expected);
  // The environment belongs to the whole test process, so the variable is removed before the next
  // case. EXPECT_EQ lets the test go on after a mismatch, so this line is still reached then.
  unsetenv("VEMTO_API_KEY");
}

// The order of choice is the plain key in the settings, then the store, then the environment.
// Three spaces count as a plain key and hide the others, while an empty one is passed over.
INSTANTIATE_TEST_SUITE_P(
    Sources, KeySourceTest,
    ::testing::Values(
        KeySourceCase{"Nothing", nullptr, std::nullopt, std::nullopt, ""},
        KeySourceCase{"EnvOnly", nullptr, std::nullopt, "env-key", "env-key"},
        KeySourceCase{"StoreHidesEnv", nullptr, "stored", "env-key", "stored"},
        KeySourceCase{"PlainHidesStore", {{"api_key", "plain"}}, "stored", "env-key", "plain"},
        KeySourceCase{
            "BlankPlainKeyHidesEnv", {{"api_key", "   "}}, std::nullopt, "env-key", "   "},
        KeySourceCase{
            "EmptyPlainKeyFallsThrough", {{"api_key", ""}}, "stored", std::nullopt, "stored"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConstructionTest, SavedCookieGoesBackIntoTheJarForTheServiceHost) {
  // The address has a port, but the lookups below use the bare host name, since cookies are not
  // kept apart by port.
  site = "http://svc.example:8080";
  secrets->put(SECRET_SESSION_COOKIE, "sess-1");
  auto b = make();
  EXPECT_EQ(b->session_cookie.get(), "sess-1");
  EXPECT_EQ(b->http->cookie_value("svc.example", "vemto_session"), "sess-1");
  EXPECT_EQ(b->http->cookie_value("other.example", "vemto_session"), std::nullopt);
  auto cookies = b->http->cookies();
  ASSERT_EQ(cookies.size(), 1u);
  // Host-only means that the cookie is not sent to subdomains of the service host.
  EXPECT_TRUE(cookies[0].host_only);
  EXPECT_EQ(cookies[0].path, "/");
  EXPECT_EQ(cookies[0].expires, 0);
}

// Without a saved cookie none is put in the jar, not even one with an empty value.
TEST_F(ConstructionTest, NoCookieLeavesTheJarEmpty) {
  auto b = make();
  EXPECT_TRUE(b->http->cookies().empty());
}

}  // namespace
}  // namespace vemto::testing

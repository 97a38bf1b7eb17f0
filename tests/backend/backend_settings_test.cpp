// save_config, the secrets' moves, the log, headers and video file names.
#include <gmock/gmock.h>

#include <future>
#include <regex>
#include <thread>

#include "backend_fixture.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "tests/core/core_test_util.h"

namespace vemto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks how save_config keeps three places in step: the backend's fields, the settings file and
// the credential store. A test arranges the file and the fake store, builds a backend, saves, then
// reads the file, peeks into the store and looks at the fields. What the store answers while the
// backend is being built decides what later saves may touch, so its entries and its refusing or
// unreadable state are set before make() whenever the start matters. Further tests cover the log
// with its masking of keys, the request headers and the names of video files.
class SettingsTest : public BackendTest {
 public:
  // The settings file was written and holds no secret, whatever happened.
  void expect_no_secret_in_file(const std::vector<std::string>& secret_values) {
    // read_text gives an empty string for a missing file, and then the checks for absent text
    // would all pass without proving anything.
    ASSERT_TRUE(fs::is_regular_file(cfg_path())) << "no settings file to check";
    std::string text = read_text(cfg_path());
    EXPECT_THAT(text, Not(HasSubstr("\"api_key\"")));
    EXPECT_THAT(text, Not(HasSubstr("\"session_cookie\"")));
    for (const auto& v : secret_values) {
      // Every text contains the empty string, so an empty value would fail the check whatever the
      // file holds.
      if (!v.empty()) {
        EXPECT_THAT(text, Not(HasSubstr(v)));
      }
    }
  }
  int warn_lines(StudioBackend& b) {
    int n = 0;
    // log_lines returns a copy made under the backend's lock, so the loop needs no lock; each
    // comparison adds 0 or 1.
    for (const auto& l : log_lines(b)) n += l["level"] == "warn";
    return n;
  }
};

// These three keys are written even when nothing was given; the other settings appear only once a
// save has set them.
TEST_F(SettingsTest, SaveWithoutPartialOnFreshStartWritesThreeKeys) {
  auto b = make();
  EXPECT_EQ(b->save_config(), json({{"ok", true}}));
  json f = file_json(cfg_path());
  EXPECT_THAT(keys_of(f), ElementsAre("out_dir", "save_key", "email"));
  EXPECT_EQ(f["out_dir"], default_out.string());
  EXPECT_EQ(f["save_key"], true);
  EXPECT_EQ(f["email"], "");
  // The data-file layout: indented by 2, no line end at the end.
  EXPECT_EQ(read_text(cfg_path()).substr(0, 4), "{\n  ");
  EXPECT_NE(read_text(cfg_path()).back(), '\n');
}

TEST_F(SettingsTest, PartialKeepsFileOrderThenAddsKeysInOrderOfFirstSetting) {
  // zeta is no setting the backend knows, but it was in the file and so stays, in its place.
  write_cfg({{"zeta", {{"x", 1}}}, {"out_dir", (root / "o").string()}, {"model", "m0"}});
  auto b = make();
  // The record names active_tab before prompt, yet prompt is written first: new keys follow the
  // backend's table. A key outside the table is dropped, while null is a value and is kept.
  b->save_config(json{{"active_tab", "image"}, {"unknown", 1}, {"prompt", nullptr}});
  json f = file_json(cfg_path());
  EXPECT_THAT(keys_of(f),
              ElementsAre("zeta", "out_dir", "model", "prompt", "active_tab", "save_key", "email"));
  EXPECT_EQ(f["zeta"], json({{"x", 1}}));
  EXPECT_EQ(f["model"], "m0");
  EXPECT_EQ(f["active_tab"], "image");
  EXPECT_TRUE(f["prompt"].is_null());
  EXPECT_FALSE(f.contains("unknown"));
}

TEST_F(SettingsTest, WholeFormKeysGoInTableOrder) {
  auto b = make();
  // The settings stand here in exactly the reverse of the order expected below, so the record's
  // own order cannot produce it.
  json partial = json::parse(R"({
    "active_tab": "video", "image_size": "1536x1024", "image_prompt": "p2", "image_model": "im",
    "use_images": true, "images": [{"name": "a", "url": "data:x"}], "opts": {"seconds": 5},
    "prompt": "p", "model": "m", "api_key": "secret-k-123", "extra": 1})");
  b->save_config(partial);
  EXPECT_THAT(
      keys_of(file_json(cfg_path())),
      ElementsAre("model", "prompt", "opts", "images", "use_images", "image_model", "image_prompt",
                  "image_size", "active_tab", "out_dir", "save_key", "email"));
  expect_no_secret_in_file({"secret-k-123"});
}

// Fields that save_config's partial record changes.
struct FieldCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  json partial;
  // Runs after the save and gets the fixture as well, to reach the fake store and the settings
  // file.
  std::function<void(SettingsTest&, StudioBackend&)> check;
};

class SaveFieldTest : public SettingsTest, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(SaveFieldTest, Applies) {
  auto b = make();
  // Set on the field alone, so the store learns of it only through the save. Cases that do not
  // name the key can thus tell a kept key from a lost one.
  b->api_key.set("before");
  b->save_config(GetParam().partial);
  GetParam().check(*this, *b);
  expect_no_secret_in_file({"before", "with blanks"});
}

// Covers how values are read. save_key goes by truth value, so an empty text is false but "no" is
// true. An empty or null out_dir counts as not given, and a record that is an array counts as no
// record.
const std::vector<FieldCase> kFieldCases = {
    {"KeyIsTrimmedAndStored",
     {{"api_key", "  with blanks  "}},
     [](SettingsTest& t, StudioBackend& b) {
       EXPECT_EQ(b.api_key.get(), "with blanks");
       EXPECT_EQ(t.secrets->peek(SECRET_API_KEY), "with blanks");
     }},
    {"EmptyKeyClearsTheStore",
     {{"api_key", ""}},
     [](SettingsTest& t, StudioBackend& b) {
       EXPECT_EQ(b.api_key.get(), "");
       // The entry is removed, not kept with an empty value.
       EXPECT_EQ(t.secrets->peek(SECRET_API_KEY), std::nullopt);
     }},
    {"SaveKeyFalseRemovesTheEntryButKeepsTheKeyForTheRun",
     {{"save_key", false}},
     [](SettingsTest& t, StudioBackend& b) {
       EXPECT_FALSE(b.save_key);
       EXPECT_EQ(b.api_key.get(), "before");
       EXPECT_EQ(t.secrets->peek(SECRET_API_KEY), std::nullopt);
       // The choice itself has to reach the file, because the next start reads it from there.
       EXPECT_EQ(t.file_json(t.cfg_path())["save_key"], false);
     }},
    {"SaveKeyTakesTruthValue",
     {{"save_key", ""}},
     [](SettingsTest&, StudioBackend& b) { EXPECT_FALSE(b.save_key); }},
    {"SaveKeyNonEmptyTextIsTrue",
     {{"save_key", "no"}},
     [](SettingsTest& t, StudioBackend& b) {
       EXPECT_TRUE(b.save_key);
       // The record never named the key: a save hands the store whatever the field holds.
       EXPECT_EQ(t.secrets->peek(SECRET_API_KEY), "before");
     }},
    {"EmptyOutDirLeavesItUnchanged",
     {{"out_dir", ""}},
     [](SettingsTest& t, StudioBackend& b) { EXPECT_EQ(b.out_dir.get(), t.default_out.string()); }},
    {"NullOutDirLeavesItUnchanged",
     {{"out_dir", nullptr}},
     [](SettingsTest& t, StudioBackend& b) { EXPECT_EQ(b.out_dir.get(), t.default_out.string()); }},
    {"NotAMapCountsAsAbsent", json::array({1, 2}),
     [](SettingsTest& t, StudioBackend& b) {
       EXPECT_THAT(keys_of(t.file_json(t.cfg_path())), ElementsAre("out_dir", "save_key", "email"));
     }},
};

INSTANTIATE_TEST_SUITE_P(Fields, SaveFieldTest, ::testing::ValuesIn(kFieldCases),
                         [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, NewOutDirIsTrimmedCreatedAndSaved) {
  auto b = make();
  // Neither level exists yet, so the save has to create the parent as well.
  fs::path dir = root / "new" / "deep";
  b->save_config(json{{"out_dir", "  " + dir.string() + " "}});
  EXPECT_EQ(b->out_dir.get(), dir.string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(file_json(cfg_path())["out_dir"], dir.string());
}

TEST_F(SettingsTest, OutDirThatCannotBeMadeFailsAndChangesNothing) {
  auto b = make();
  // Gives the test a file to compare with; the failing save must leave it byte for byte as it was.
  b->save_config();
  std::string before = read_text(cfg_path());
  // A plain file in the middle of the path makes creating the folder fail whatever the user's
  // permissions are.
  write_text(root / "plain_file", "x");
  // active_tab comes along to show that nothing of the record is applied. A bad folder throws,
  // whereas a failed write returns ok false.
  EXPECT_THROW(b->save_config(json{{"out_dir", (root / "plain_file" / "sub").string()},
                                   {"active_tab", "image"}}),
               std::exception);
  EXPECT_EQ(b->out_dir.get(), default_out.string());
  EXPECT_EQ(read_text(cfg_path()), before);
}

TEST_F(SettingsTest, AWriteThatFailsIsAFailedSaveTheUserIsToldOf) {
  auto b = make();
  ASSERT_EQ(b->save_config(), json({{"ok", true}}));
  const std::string before = read_text(cfg_path());
  json answer;
  {
    // The limit lasts to the end of this block, so the last save of the test can write again.
    FileSizeLimit full(4);  // the disk is full
    answer = b->save_config(json{{"active_tab", "image"}});
  }
  EXPECT_EQ(answer["ok"], false);
  ASSERT_TRUE(answer["error"].is_string());
  const std::string error = answer["error"];
  // rfind with position 0 tests for a prefix; the length check after it makes sure that a cause
  // follows.
  EXPECT_EQ(error.rfind("Không lưu được cài đặt: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Không lưu được cài đặt: ").size());
  EXPECT_EQ(read_text(cfg_path()), before);  // the earlier file stays whole
  const auto logged = log_lines(*b);
  EXPECT_EQ(logged.back()["level"], "error");
  EXPECT_EQ(logged.back()["msg"], error);

  // The new values were kept for the next save that finds room.
  EXPECT_EQ(b->save_config(), json({{"ok", true}}));
  // This save named no tab, so the value comes from the failed one: the record is merged into
  // memory before the write and is not taken back.
  EXPECT_EQ(file_json(cfg_path())["active_tab"], "image");
}

TEST_F(SettingsTest, CookieFollowsTheFieldInTheStore) {
  auto b = make();
  // No record carries the cookie; save_config takes it from the field, and an empty field removes
  // the entry.
  b->session_cookie.set("c-1");
  b->save_config();
  EXPECT_EQ(secrets->peek(SECRET_SESSION_COOKIE), "c-1");
  b->session_cookie.set("");
  b->save_config();
  EXPECT_EQ(secrets->peek(SECRET_SESSION_COOKIE), std::nullopt);
  expect_no_secret_in_file({"c-1"});
}

TEST_F(SettingsTest, UnchangedSecretsAreNotWrittenAgain) {
  auto b = make();
  b->save_config(json{{"api_key", "k1"}});
  // The counts are taken after the first save, so only what the five later saves do to the store
  // shows.
  int sets = secrets->sets(), removes = secrets->removes();
  for (int i = 0; i < 5; ++i) b->save_config(json{{"active_tab", "video"}});
  EXPECT_EQ(secrets->sets(), sets);
  EXPECT_EQ(secrets->removes(), removes);
}

TEST_F(SettingsTest, RefusingStoreKeepsSecretsInMemoryAndWarnsOnce) {
  auto b = make();
  secrets->set_refusing(true);
  // A refused secret does not fail the save, as the settings file itself is written.
  EXPECT_EQ(b->save_config(json{{"api_key", "k-mem"}}), json({{"ok", true}}));
  b->session_cookie.set("c-mem");
  EXPECT_EQ(b->save_config(), json({{"ok", true}}));
  EXPECT_EQ(b->api_key.get(), "k-mem");
  // The key and then the cookie were refused in two saves, but the user is warned once.
  EXPECT_EQ(warn_lines(*b), 1);
  expect_no_secret_in_file({"k-mem", "c-mem"});
  // Once the store answers again, the next save keeps what memory holds.
  secrets->set_refusing(false);
  // Names no secret, so a refused write must not count as done, or the rule that skips unchanged
  // secrets would leave both out.
  b->save_config();
  EXPECT_EQ(secrets->peek(SECRET_API_KEY), "k-mem");
  EXPECT_EQ(secrets->peek(SECRET_SESSION_COOKIE), "c-mem");
}

// Plain secrets of an old settings file, moved at start. One the store refused stays in
// the file as it was, so that the user's key survives a start without a working keyring,
// until a save or start with a working store moves it.
struct MoveCase {
  std::string name;
  bool save_key;
  bool refusing;                               // at start and at the first save
  bool plain_stay;                             // both plain keys stay in the file meanwhile
  std::optional<std::string> key_in_store;     // after the start
  std::optional<std::string> cookie_in_store;  // likewise
  // Empty when save_key is false, as the key is then in neither the store nor the file.
  std::string key_next_start;                  // the key of a second start meanwhile
  // Warning lines counted right after the start, before any save.
  int warns;
};

class PlainSecretMoveTest : public SettingsTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(PlainSecretMoveTest, LeaveTheFileOnceTheStoreHoldsThem) {
  const auto& c = GetParam();
  write_cfg({{"api_key", "old-plain-key"},
             {"save_key", c.save_key},
             {"session_cookie", "old-plain-cookie"},
             {"model", "m"}});
  secrets->set_refusing(c.refusing);
  auto b = make();
  // Both secrets are usable at once, whether or not the store took them.
  EXPECT_EQ(b->api_key.get(), "old-plain-key");
  EXPECT_EQ(b->session_cookie.get(), "old-plain-cookie");
  EXPECT_EQ(secrets->peek(SECRET_API_KEY), c.key_in_store);
  EXPECT_EQ(secrets->peek(SECRET_SESSION_COOKIE), c.cookie_in_store);
  EXPECT_EQ(warn_lines(*b), c.warns);

  // A save while the store still refuses leaves them as they were.
  b->save_config(json{{"active_tab", "image"}});
  json file = file_json(cfg_path());
  EXPECT_EQ(file["model"], "m");
  EXPECT_EQ(file["active_tab"], "image");
  // The backend's cfg and the file have to agree: a plain key missing from cfg would be lost from
  // the file at the next save.
  if (c.plain_stay) {
    EXPECT_EQ(b->cfg["api_key"], "old-plain-key");
    EXPECT_EQ(b->cfg["session_cookie"], "old-plain-cookie");
    EXPECT_EQ(file["api_key"], "old-plain-key");
    EXPECT_EQ(file["session_cookie"], "old-plain-cookie");
  } else {
    EXPECT_FALSE(b->cfg.contains("api_key"));
    EXPECT_FALSE(b->cfg.contains("session_cookie"));
    expect_no_secret_in_file({"old-plain-key", "old-plain-cookie"});
  }
  // Builds a second backend for this check alone, with the store still in the case's state, so the
  // key comes from the store or from the plain file.
  EXPECT_EQ(make()->api_key.get(), c.key_next_start);

  // Once the store answers, the next save moves what is left.
  secrets->set_refusing(false);
  // After a refusal this save does the move; in the other cases it has to leave everything as it
  // is.
  b->save_config();
  expect_no_secret_in_file({"old-plain-key", "old-plain-cookie"});
  EXPECT_FALSE(b->cfg.contains("api_key"));
  EXPECT_FALSE(b->cfg.contains("session_cookie"));
  EXPECT_EQ(secrets->peek(SECRET_API_KEY),
            c.save_key ? std::optional<std::string>("old-plain-key") : std::nullopt);
  EXPECT_EQ(secrets->peek(SECRET_SESSION_COOKIE), "old-plain-cookie");
}

// The refusing store turns down two secrets but gives one warning. save_key governs the key alone:
// when it is false, the plain key leaves the file without entering the store, while the cookie
// still moves.
INSTANTIATE_TEST_SUITE_P(Moves, PlainSecretMoveTest,
                         ::testing::Values(MoveCase{"StoreAccepts", true, false, false,
                                                    "old-plain-key", "old-plain-cookie",
                                                    "old-plain-key", 0},
                                           MoveCase{"StoreRefuses", true, true, true, std::nullopt,
                                                    std::nullopt, "old-plain-key", 1},
                                           MoveCase{"SaveKeyFalse", false, false, false,
                                                    std::nullopt, "old-plain-cookie", "", 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, UnusableStoreAtStartWarnsOnceAndLeavesTheKeyEmpty) {
  secrets->put(SECRET_API_KEY, "unreachable");
  // While refusing, the fake store gives out no entry either, so the saved key is out of reach at
  // the start. The refused save below adds no second warning.
  secrets->set_refusing(true);
  auto b = make();
  EXPECT_EQ(b->api_key.get(), "");
  EXPECT_EQ(warn_lines(*b), 1);
  b->save_config(json{{"api_key", "k"}});
  EXPECT_EQ(warn_lines(*b), 1);
}

// The start's read of the store came back unusable (a time-out, a D-Bus error) while the
// store holds a key and a cookie: nothing the run does before a read of an entry succeeds
// may replace or remove it.
struct UnreadAtStartCase {
  std::string name;
  bool readable_later;  // the store answers reads again before the save
  json partial;
  std::optional<std::string> key_in_store, cookie_in_store;  // after the save
  std::string key_field;                                     // likewise
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would print the struct's raw bytes.
void PrintTo(const UnreadAtStartCase& c, std::ostream* os) {
  *os << c.name;
}

class UnreadAtStartTest : public SettingsTest,
                          public ::testing::WithParamInterface<UnreadAtStartCase> {};

TEST_P(UnreadAtStartTest, StoredEntriesStayUntilARead) {
  const auto& c = GetParam();
  secrets->put(SECRET_API_KEY, "saved-key");
  secrets->put(SECRET_SESSION_COOKIE, "saved-cookie");
  secrets->set_unreadable(true);
  auto o = options();
  // Fills the key field with a value that did not come from the store; a careless save would write
  // it over "saved-key".
  o.env_api_key = "from-env";
  auto b = std::make_unique<StudioBackend>(o);
  ASSERT_EQ(b->api_key.get(), "from-env");
  ASSERT_EQ(b->session_cookie.get(), "");
  // Set between start and save, so the save is the first moment at which a read can succeed.
  secrets->set_unreadable(!c.readable_later);

  b->save_config(c.partial);
  EXPECT_EQ(secrets->peek(SECRET_API_KEY), c.key_in_store);
  EXPECT_EQ(secrets->peek(SECRET_SESSION_COOKIE), c.cookie_in_store);
  EXPECT_EQ(b->api_key.get(), c.key_field);
  expect_no_secret_in_file({"saved-key", "saved-cookie", "from-env"});
}

// While reads fail, a typed key serves the run but does not replace the stored one. Once a read
// succeeds, the saved key takes the place of the environment's, but a typed key wins over both.
// With save_key false the saved key is first read into the field and then its entry is removed, so
// the run keeps it.
INSTANTIATE_TEST_SUITE_P(
    Saves, UnreadAtStartTest,
    ::testing::Values(
        UnreadAtStartCase{"TabSwitchWhileStillUnreadable",
                          false,
                          {{"active_tab", "image"}},
                          "saved-key",
                          "saved-cookie",
                          "from-env"},
        UnreadAtStartCase{"TypedKeyWhileStillUnreadable",
                          false,
                          {{"api_key", "typed"}},
                          "saved-key",
                          "saved-cookie",
                          "typed"},
        // Once a read answers, the run takes the saved values as the start would have.
        UnreadAtStartCase{"TabSwitchOnceReadable",
                          true,
                          {{"active_tab", "image"}},
                          "saved-key",
                          "saved-cookie",
                          "saved-key"},
        UnreadAtStartCase{
            "TypedKeyOnceReadable", true, {{"api_key", "typed"}}, "typed", "saved-cookie", "typed"},
        UnreadAtStartCase{"KeyNotToBeSavedOnceReadable",
                          true,
                          {{"save_key", false}},
                          std::nullopt,
                          "saved-cookie",
                          "saved-key"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, CookieReadLateGoesBackIntoTheJar) {
  secrets->put(SECRET_SESSION_COOKIE, "saved-cookie");
  secrets->set_unreadable(true);
  auto b = make();
  secrets->set_unreadable(false);
  // Even a save without a record tries the unread entries again.
  b->save_config();
  EXPECT_EQ(b->session_cookie.get(), "saved-cookie");
  // The field alone is not enough, as requests take the cookie from the client's jar, filed under
  // the site's host without its port.
  EXPECT_EQ(b->http->cookie_value("127.0.0.1", "vemto_session"), "saved-cookie");
}

// A store that takes its time (a keyring waiting for its password) holds up only the
// save that writes to it: page calls and other saves answer meanwhile, and the store
// ends with the newest save's values.
TEST_F(SettingsTest, SlowStoreHoldsUpNoOtherPageCall) {
  auto b = make();
  secrets->hold();
  std::thread first([&] { b->save_config(json{{"api_key", "k1"}}); });
  // Waits until the first save is stuck in the store; otherwise the other calls might run before
  // the hold has any effect.
  ASSERT_TRUE(secrets->wait_for_waiting(1));

  auto others = std::async(std::launch::async, [&] {
    b->get_init_state();
    b->save_config(json{{"active_tab", "image"}});
    b->save_config(json{{"api_key", "k2"}});
    return b->get_init_state()["config"];
  });
  // The wait has an end, so calls that do block make the test fail instead of hang.
  const bool answered = others.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Has to come before the join, since the first save cannot return while the store is held, and
  // before the assertion, since the future's destructor waits for its thread.
  secrets->release();
  first.join();
  ASSERT_TRUE(answered) << "page calls waited for the credential store";
  json conf = others.get();
  EXPECT_EQ(conf["active_tab"], "image");
  EXPECT_EQ(conf["api_key"], "k2");
  EXPECT_EQ(file_json(cfg_path())["active_tab"], "image");
  // The save of k2 returned while the store was held, so k2 got there after the release, and the
  // older k1 must not be written over it.
  EXPECT_EQ(secrets->peek(SECRET_API_KEY), "k2");
}

// Saves from several page calls at once: whichever writes, the store ends with the key
// of the last merge, never an older one.
TEST_F(SettingsTest, ConcurrentSavesLeaveTheNewestKeyInTheStore) {
  // Four threads make 50 saves each. Which of the 200 keys is merged last changes from run to run,
  // so the store is compared with the field and not with a fixed text.
  auto b = make();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        b->save_config(json{{"api_key", "k-" + std::to_string(t) + "-" + std::to_string(i)}});
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(secrets->peek(SECRET_API_KEY), b->api_key.get());
}

TEST_F(SettingsTest, OldKeyNotSavedNextStartHasEnvKeyOnly) {
  {
    auto b = make();
    b->save_config(json{{"api_key", "k1"}});
    b->save_config(json{{"save_key", false}});
  }
  // Has to be set before make(), as the key is picked up at the start; save_key false does not
  // keep it out.
  setenv("VEMTO_API_KEY", "from-env", 1);
  auto b = make();
  EXPECT_EQ(b->api_key.get(), "from-env");
  EXPECT_FALSE(b->save_key);
  unsetenv("VEMTO_API_KEY");
}

// A service may echo the API key in an error text, and the page shows every log line: no
// line keeps the key, whether it is still current or was replaced after the call that
// failed with it.
struct MaskCase {
  std::string name;
  std::string key_sent;  // the key of the failing call's headers()
  std::string key_now;   // the field when the line is logged
  std::string msg;
  std::string logged;
};

class LogMaskTest : public SettingsTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(LogMaskTest, KeyNeverReachesTheLog) {
  const auto& c = GetParam();
  auto b = make();
  b->api_key.set(c.key_sent);
  // Called for its effect, not its result: building the headers makes the backend remember the key
  // as sent, so it is still masked after the field changes.
  b->headers();
  b->api_key.set(c.key_now);
  b->log(c.msg, "error");
  EXPECT_EQ(log_lines(*b).back()["msg"], c.logged);
}

// A padded key is masked in its trimmed form, the form that is sent. The last case sends an empty
// key, which must match nothing, and has the field's key masked although no headers were ever
// built with it.
INSTANTIATE_TEST_SUITE_P(
    Keys, LogMaskTest,
    ::testing::Values(
        MaskCase{"CurrentKey", "sk-live-0123456789", "sk-live-0123456789",
                 "Lỗi HTTP 401: Incorrect API key sk-live-0123456789 | code=invalid_api_key",
                 "Lỗi HTTP 401: Incorrect API key *** | code=invalid_api_key"},
        MaskCase{"KeyOfTheFailingCall", "sk-old-0123456789", "sk-new-9876543210",
                 "sk-old-0123456789 hết hạn; sk-new-9876543210?", "*** hết hạn; ***?"},
        MaskCase{"KeyTypedWithBlanks", "  sk-pad-0123456789 ", "  sk-pad-0123456789 ",
                 "key=sk-pad-0123456789", "key=***"},
        MaskCase{"NeverSentKey", "", "sk-typed-0123456789", "sk-typed-0123456789", "***"}),
    [](const auto& info) { return info.param.name; });

TEST_F(SettingsTest, LogKeepsTheNewest250) {
  auto b = make();
  // With the line logged at the start this makes 252, so that line and "0" drop out and "1" to
  // "250" remain.
  for (int i = 0; i < 251; ++i) b->log(i);
  auto lines = log_lines(*b);
  ASSERT_EQ(lines.size(), 250u);
  EXPECT_EQ(lines.front()["msg"], "1");
  EXPECT_EQ(lines.back()["msg"], "250");
}

TEST_F(SettingsTest, LogEntryShape) {
  auto b = make();
  b->log(2.5);
  b->log(json{{"a", 1}}, "error");
  b->log("xin chào", "success");
  auto lines = log_lines(*b);
  // The first line comes from the start, so the test's own begin at index 1.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(keys_of(lines[1]), ElementsAre("time", "msg", "level"));
  EXPECT_EQ(lines[1]["msg"], "2.5");
  EXPECT_EQ(lines[1]["level"], "info");
  EXPECT_EQ(lines[2]["msg"], R"({"a": 1})");
  EXPECT_EQ(lines[2]["level"], "error");
  EXPECT_EQ(lines[3]["msg"], "xin chào");
  // Hours run from 00 to 23 and every part has two digits.
  EXPECT_TRUE(std::regex_match(lines[3]["time"].get<std::string>(),
                               std::regex(R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d)")));
}

struct HeaderCase {
  std::string key;
  std::string expected;
};

class HeadersTest : public BackendTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeadersTest, OnlyAuthorization) {
  auto b = make();
  b->api_key.set(GetParam().key);
  HttpHeaders h = b->headers();
  // Exactly one header: anything more, such as a content type, is not for this method to add.
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h.items()[0].first, "Authorization");
  EXPECT_EQ(h.items()[0].second, GetParam().expected);
}

// The blanks are cut when the header is built. A line end left in the value would break the
// request, and a blank key still gives "Bearer " with its space.
INSTANTIATE_TEST_SUITE_P(Keys, HeadersTest,
                         ::testing::Values(HeaderCase{"abc", "Bearer abc"},
                                           HeaderCase{"  abc \t\n", "Bearer abc"},
                                           HeaderCase{"", "Bearer "},
                                           HeaderCase{"   ", "Bearer "}));

struct PathCase {
  // Kept as JSON because an id need not be text: 123 gives "123.mp4" and null gives "None.mp4".
  json vid;
  std::string file;
};

class VideoPathTest : public BackendTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(VideoPathTest, StaysInTheOutputFolder) {
  auto b = make();
  EXPECT_EQ(b->video_path_for(GetParam().vid), (default_out / GetParam().file).string());
}

// ASCII letters, digits, '_', '.' and '-' stay; any other character becomes one underscore,
// however many bytes it takes. The dots of "../../etc/passwd" remain, but without slashes the
// result is a single name inside the folder.
INSTANTIATE_TEST_SUITE_P(
    Ids, VideoPathTest,
    ::testing::Values(PathCase{"video_AZaz09.-x", "video_AZaz09.-x.mp4"},
                      PathCase{"../../etc/passwd", ".._.._etc_passwd.mp4"},
                      PathCase{"a\\b c", "a_b_c.mp4"},
                      PathCase{"việt", "vi_t.mp4"},       // one code point, three bytes
                      PathCase{"a\u0309nh", "a_nh.mp4"},  // a + combining hook above
                      PathCase{"\u1ea3nh", "_nh.mp4"},    // the same letter precomposed
                      PathCase{"x😀y", "x_y.mp4"},         // four bytes, one character
                      PathCase{123, "123.mp4"}, PathCase{nullptr, "None.mp4"},
                      PathCase{"", ".mp4"}));

}  // namespace
}  // namespace vemto::testing

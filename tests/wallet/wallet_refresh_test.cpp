// The wallet read in every outcome, the page's wallet refresh and the key check.
#include <regex>

#include "core/money.h"
#include "tests/wallet/wallet_fixture.h"

namespace vemto {
namespace {

using fake::FakeReply;

// These tests pin down what one wallet read leaves behind: the stored record, the returned amount
// and at most one log line. A table of outcomes feeds fetch_wallet, each run loud and quiet,
// starting from a known good record so that kept and wiped fields can be told apart. The later
// tests build on that read through check_wallet_now and test_api_key, which may also start a
// catalogue synchronisation in the background. They therefore wait for background_done before they
// count requests or log lines that this work can add.
struct FetchCase {
  // Becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string key;                 // the backend's API key
  // A good answer without an address falls back to this one; with neither, the log line says OK in
  // its place.
  std::string known_email;         // user_email before the read
  std::optional<FakeReply> reply;  // scripted wallet answer; none: the fake's own
  json expected;                   // the record after; "updated" "now" means a fresh time
  std::string loud_line;           // "" for none; a trailing "*" matches any rest
  // The available amount after a good read, or null after any failure. Zero is a good result and
  // differs from null.
  json result;
};

// Every case starts from available 99.0. A missing or refused key wipes the amounts, while a lost
// connection or an unreadable balance keeps them and only sets the error.
std::vector<FetchCase> fetch_cases() {
  auto ok_body = [](json j) { return FakeReply::json(200, std::move(j)); };
  // Sends the body as raw text, since NaN, -Infinity and 1e400 cannot be written through a JSON
  // value.
  auto ok_text = [](std::string body) {
    return FakeReply::text(200, std::move(body), "application/json");
  };
  // What an amount that is no finite number leaves: the last good read, marked unread.
  const json unread_kept = {{"available", 99.0},     {"balance", 99.0},
                            {"spent", 1.0},          {"email", "old@example.com"},
                            {"updated", "01:02:03"}, {"error", "Không đọc được số dư"}};
  // A double ends near 1.8e308, so 1e400 and a balance of 400 nines both overflow. In the
  // available amount this spoils the read; in balance or spent it only leaves that field null.
  return {
      {"available_overflows", "sk-test", "a@b.c", ok_text(R"({"availableVnd": 1e400})"),
       unread_kept, "", nullptr},
      {"available_not_a_number", "sk-test", "a@b.c", ok_text(R"({"availableVnd": NaN})"),
       unread_kept, "", nullptr},
      {"balance_of_400_digits", "sk-test", "a@b.c",
       ok_text(R"({"balance": ")" + std::string(400, '9') + R"("})"), unread_kept, "", nullptr},
      {"spent_overflows_is_left_out",
       "sk-test",
       "",
       ok_text(R"({"availableVnd": 5000, "balanceVnd": -Infinity, "spentVnd": 1e400})"),
       {{"available", 5000.0},
        {"balance", nullptr},
        {"spent", nullptr},
        {"email", ""},
        {"updated", "now"},
        {"error", ""}},
       "success: Ví (OK): Khả dụng 5.000đ",
       5000.0},
      {"no_key",
       "",
       "a@b.c",
       std::nullopt,
       {{"available", nullptr},
        {"balance", nullptr},
        {"spent", nullptr},
        {"email", ""},
        {"updated", ""},
        {"error", "Chưa nhập API key"}},
       "",
       nullptr},
      {"blank_key",
       " \t ",
       "a@b.c",
       std::nullopt,
       {{"available", nullptr},
        {"balance", nullptr},
        {"spent", nullptr},
        {"email", ""},
        {"updated", ""},
        {"error", "Chưa nhập API key"}},
       "",
       nullptr},
      {"refused_with_json_body",
       "sk-test",
       "a@b.c",
       FakeReply::error(403, "Key đã bị khóa", "key_locked"),
       {{"available", nullptr},
        {"balance", nullptr},
        {"spent", nullptr},
        {"email", ""},
        {"updated", ""},
        {"error", "Key đã bị khóa | code=key_locked"}},
       "error: GET /api/wallet → HTTP 403: Key đã bị khóa | code=key_locked",
       nullptr},
      {"refused_with_empty_body",
       "sk-test",
       "a@b.c",
       FakeReply::text(502, ""),
       {{"available", nullptr},
        {"balance", nullptr},
        {"spent", nullptr},
        {"email", ""},
        {"updated", ""},
        {"error", "HTTP 502"}},
       "error: GET /api/wallet → HTTP 502: HTTP 502",
       nullptr},
      {"refused_with_empty_map",
       "sk-test",
       "a@b.c",
       FakeReply::json(500, json::object()),
       {{"available", nullptr},
        {"balance", nullptr},
        {"spent", nullptr},
        {"email", ""},
        {"updated", ""},
        {"error", "HTTP 500"}},
       "error: GET /api/wallet → HTTP 500: HTTP 500",
       nullptr},
      {"no_readable_balance",
       "sk-test",
       "a@b.c",
       ok_body({{"ok", true}, {"note", "x"}}),
       {{"available", 99.0},
        {"balance", 99.0},
        {"spent", 1.0},
        {"email", "old@example.com"},
        {"updated", "01:02:03"},
        {"error", "Không đọc được số dư"}},
       "",
       nullptr},
      {"good_with_email_and_spent",
       "sk-test",
       "a@b.c",
       std::nullopt,
       {{"available", 150000.0},
        {"balance", 150000.0},
        {"spent", 25000.0},
        {"email", fake::kFakeEmail},
        {"updated", "now"},
        {"error", ""}},
       "success: Ví (user@example.com): Khả dụng 150.000đ · Đã dùng 25.000đ",
       150000.0},
      {"good_without_email_keeps_known_one",
       "sk-test",
       "known@example.com",
       ok_body({{"availableVnd", 1234.5}}),
       {{"available", 1234.5},
        {"balance", 1234.5},
        {"spent", nullptr},
        {"email", "known@example.com"},
        {"updated", "now"},
        {"error", ""}},
       "success: Ví (known@example.com): Khả dụng 1.234đ",
       1234.5},
      {"good_without_any_email",
       "sk-test",
       "",
       ok_body({{"data", {{"balance", "2.000đ"}}}}),
       {{"available", 2000.0},
        {"balance", 2000.0},
        {"spent", nullptr},
        {"email", ""},
        {"updated", "now"},
        {"error", ""}},
       "success: Ví (OK): Khả dụng 2.000đ",
       2000.0},
      {"good_zero_balance",
       "sk-test",
       "",
       ok_body({{"availableVnd", 0}, {"spentVnd", 0}}),
       {{"available", 0.0},
        {"balance", 0.0},
        {"spent", 0.0},
        {"email", ""},
        {"updated", "now"},
        {"error", ""}},
       "success: Ví (OK): Khả dụng 0đ · Đã dùng 0đ",
       0.0},
      {"transport_failure",
       "sk-test",
       "a@b.c",
       [] {
         // The connection drops without any answer, so there is no status to report and the record
         // gets the general connection error.
         FakeReply r;
         r.hang_up = true;
         return r;
       }(),
       {{"available", 99.0},
        {"balance", 99.0},
        {"spent", 1.0},
        {"email", "old@example.com"},
        {"updated", "01:02:03"},
        {"error", "Lỗi kết nối"}},
       "error: Lỗi kiểm tra ví: *",
       nullptr},
  };
}

// Crosses each case with the quiet flag: 15 cases give 30 tests.
class FetchWalletTable : public WalletTest,
                         public ::testing::WithParamInterface<std::tuple<FetchCase, bool>> {};

// Quiet changes the log only. The record, the result and the number of requests must be the same
// in both runs.
TEST_P(FetchWalletTable, LeavesRecordLogAndResult) {
  const auto& [c, quiet] = GetParam();
  start(c.key);
  b->user_email.set(c.known_email);
  // Set after the start and before the read, as the state that a failed read either keeps or
  // wipes.
  b->wallet.set(good_wallet(99.0));
  // Without a scripted answer the fake replies with its own wallet of 150000 available and 25000
  // spent.
  if (c.reply) svc.script("GET", "/api/wallet", {*c.reply});

  json result = b->fetch_wallet(quiet);
  json w = b->wallet.get();

  EXPECT_EQ(result, c.result);
  json expected = c.expected;
  // A fresh time cannot be known in advance. Its form is checked first, then the actual value is
  // copied into the expectation so the whole record can be compared.
  if (expected["updated"] == "now") {
    EXPECT_TRUE(std::regex_match(w["updated"].get<std::string>(),
                                 std::regex("([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]")))
        << w["updated"];
    expected["updated"] = w["updated"];
  }
  // Compares the written form, so a number stored as 0 instead of 0.0 would show; comparing the
  // values would treat the two as equal.
  EXPECT_EQ(w.dump(), expected.dump());
  // A key of nothing but spaces and tabs counts as no key, and the service must not be asked at
  // all.
  EXPECT_EQ(svc.count("GET", "/api/wallet"),
            c.key.find_first_not_of(" \t") == std::string::npos ? 0u : 1u);
  auto got = lines();
  if (quiet || c.loud_line.empty()) {
    EXPECT_TRUE(got.empty()) << all_log_text();
  } else {
    ASSERT_EQ(got.size(), 1u) << all_log_text();
    // The text of a connection failure varies, so with a trailing star only the part before it is
    // compared.
    if (c.loud_line.back() == '*')
      EXPECT_EQ(got[0].rfind(c.loud_line.substr(0, c.loud_line.size() - 1), 0), 0u) << got[0];
    else
      EXPECT_EQ(got[0], c.loud_line);
  }
  EXPECT_EQ(probe->fetch_wallet_calls.load(), 1);
}

// The suffix keeps the two runs of a case apart, for example no_key_quiet and no_key_loud.
INSTANTIATE_TEST_SUITE_P(Outcomes, FetchWalletTable,
                         ::testing::Combine(::testing::ValuesIn(fetch_cases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_quiet" : "_loud");
                         });

// The address in a good answer replaces the backend's own, so the next save writes it to the
// settings file.
TEST_F(WalletTest, GoodReadTakesOverTheEmailForTheNextSave) {
  start();
  b->fetch_wallet(true);
  EXPECT_EQ(b->user_email.get(), fake::kFakeEmail);
  b->save_config();
  EXPECT_EQ(parse_json(read_file_text(cfg_path()))["email"], fake::kFakeEmail);
}

// Spaces around the key are cut before the header is built: "  sk-spaced  " is sent as "Bearer
// sk-spaced".
TEST_F(WalletTest, WalletRequestCarriesOnlyTheKeyHeaderOfTheBackend) {
  start("  sk-spaced  ");
  b->fetch_wallet(true);
  auto reqs = svc.requests("GET", "/api/wallet");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer sk-spaced");
}

// Readers take whole copies while other threads replace the record (run under the
// thread sanitizer preset to see a race).
TEST_F(WalletTest, ConcurrentRefreshesAndReadersSeeWholeRecords) {
  start();
  // Atomic, since the readers poll it while the main thread sets it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        json w = b->wallet.get();
        // Each failed or good read stores all six fields, so a copy with another count would mean
        // a record caught half replaced.
        ASSERT_EQ(w.size(), 6u);
        json s = b->poll_state();
        ASSERT_TRUE(s.contains("wallet"));
      }
    });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      // Four writers make ten reads each, 40 in all, with even ones quiet and odd ones loud, so
      // that logging runs alongside too.
      for (int k = 0; k < 10; ++k) b->fetch_wallet(i % 2 == 0);
    });
  for (auto& t : writers) t.join();
  // The readers loop until this is set, so it must come after the writers have finished and before
  // the readers are joined.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(b->wallet.get()["available"], 150000.0);
}

// ---- check_wallet_now -------------------------------------------------------------------

TEST_F(WalletTest, CheckWalletNowWithNullKeyKeepsKeyAndSavesNothing) {
  // Null means no key was given: the stored one is used and no settings file is written. The
  // answer carries the same record that the backend now holds.
  start("sk-kept");
  json r = b->check_wallet_now(nullptr);
  EXPECT_EQ(r.dump(), json({{"ok", true}, {"wallet", b->wallet.get()}}).dump());
  EXPECT_EQ(b->api_key.get(), "sk-kept");
  EXPECT_FALSE(std::filesystem::exists(cfg_path()));
  // The refresh has started a synchronisation by now; it has to end before the test does.
  ASSERT_TRUE(background_done());
}

// Empty text, unlike null, is a new value. It replaces the key and is saved, and the read then
// ends without a request because there is no key left.
TEST_F(WalletTest, CheckWalletNowWithEmptyTextClearsKeySavesAndAnswersNoKey) {
  start("sk-old");
  json r = b->check_wallet_now("");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["wallet"]["error"], "Chưa nhập API key");
  EXPECT_EQ(b->api_key.get(), "");
  EXPECT_TRUE(std::filesystem::exists(cfg_path()));
  EXPECT_EQ(svc.count("GET", "/api/wallet"), 0u);
  ASSERT_TRUE(background_done());
}

// Spaces and the line break around the key are cut before it is stored. An available amount of 0
// gives ok true, so success depends on having a number, not on its size.
TEST_F(WalletTest, CheckWalletNowTakesTrimmedKeyAndCountsZeroAsGood) {
  start("");
  fake::set_wallet(svc, 0);
  json r = b->check_wallet_now("  sk-new \n");
  EXPECT_EQ(b->api_key.get(), "sk-new");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["wallet"]["available"], 0.0);
  ASSERT_TRUE(background_done());
}

// ---- test_api_key -----------------------------------------------------------------------

TEST_F(WalletTest, KeyTestAnswersForEveryStatus) {
  // In error, a star stands for a text not known in advance, which is then compared with the end
  // of the log line.
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;
    bool ok;
    std::string first_line;
    std::string error;
  };
  FakeReply hang;
  hang.hang_up = true;
  // A 204 counts as a valid key like a 200 and logs the same line, with 200 in it.
  std::vector<Case> cases = {
      {"200", std::nullopt, true, "success: GET /v1/models → HTTP 200 (API key hợp lệ)", ""},
      {"204", FakeReply::text(204, ""), true, "success: GET /v1/models → HTTP 200 (API key hợp lệ)",
       ""},
      {"401", FakeReply::error(401, "Invalid API key", "invalid_api_key"), false,
       "error: GET /v1/models → HTTP 401: Invalid API key | code=invalid_api_key",
       "Invalid API key | code=invalid_api_key"},
      {"transport", hang, false, "error: Lỗi kết nối khi kiểm tra key: ", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left in the service, so the request counts below belong to
    // this case alone.
    svc.reset();
    svc.clear_log();
    start();
    if (c.reply) svc.script("GET", "/v1/models", {*c.reply});
    json r = b->test_api_key("sk-test");
    // A valid key also starts the catalogue work, whose log line comes from another thread.
    // Without this wait the count of three could come up short.
    ASSERT_TRUE(background_done());
    auto got = lines();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].rfind(c.first_line, 0), 0u) << got[0];
    EXPECT_EQ(r["ok"], c.ok);
    if (c.ok) {
      // On success the answer holds ok and the record just read, with no error field.
      EXPECT_EQ(r.dump(), json({{"ok", true}, {"wallet", b->wallet.get()}}).dump());
      ASSERT_EQ(got.size(), 3u) << all_log_text();  // key, wallet, catalogue
      EXPECT_EQ(got[1], "success: Ví (user@example.com): Khả dụng 150.000đ · Đã dùng 25.000đ");
      EXPECT_EQ(svc.count("GET", "/api/wallet"), 1u);
    } else {
      ASSERT_EQ(got.size(), 1u) << all_log_text();
      // A failed test answers with ok and error only. It ends there: no wallet read and no further
      // log line.
      ASSERT_EQ(r.size(), 2u);
      if (c.error == "*")
        EXPECT_EQ(got[0], "error: Lỗi kết nối khi kiểm tra key: " + r["error"].get<std::string>());
      else
        EXPECT_EQ(r["error"], c.error);
      EXPECT_EQ(svc.count("GET", "/api/wallet"), 0u);
    }
    b.reset();
  }
}

// The blank key is refused before any request and without a log line, yet the stored key is
// replaced: sk-old becomes empty.
TEST_F(WalletTest, KeyTestRefusesBlankKeyWithoutRequest) {
  start("sk-old");
  json r = b->test_api_key("   ");
  EXPECT_EQ(r.dump(), json({{"ok", false}, {"error", "Vui lòng nhập API key trước."}}).dump());
  EXPECT_EQ(b->api_key.get(), "");
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(svc.count("GET", "/v1/models"), 0u);
}

// The verdict is about the key alone. The failed wallet read shows up only inside the record, as
// HTTP 502.
TEST_F(WalletTest, KeyTestIsOkEvenWhenTheWalletReadFails) {
  start();
  svc.script("GET", "/api/wallet", {FakeReply::text(502, "")});
  json r = b->test_api_key("sk-test");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["wallet"]["error"], "HTTP 502");
  ASSERT_TRUE(background_done());
}

// Which calls start a catalogue synchronisation after their wallet read.
TEST_F(WalletTest, CatalogueSyncStartedByWalletRefreshAlwaysAndByKeyTestOnlyForValidKey) {
  // syncs is how many requests for the media catalogue the call must cause once the background
  // work is over.
  struct Case {
    const char* name;
    std::function<void(StudioBackend&)> call;
    std::size_t syncs;
  };
  // A wallet refresh synchronises even without a key or after a refusal. A key test does so only
  // after the service accepted the key, and a bare fetch_wallet does not.
  std::vector<Case> cases = {
      {"refresh", [](StudioBackend& x) { x.check_wallet_now(nullptr); }, 1},
      {"refresh_without_key", [](StudioBackend& x) { x.check_wallet_now(""); }, 1},
      {"refresh_refused",
       [this](StudioBackend& x) {
         svc.script("GET", "/api/wallet", {FakeReply::error(401, "no")});
         x.check_wallet_now(nullptr);
       },
       1},
      {"key_valid", [](StudioBackend& x) { x.test_api_key("sk-test"); }, 1},
      {"key_refused",
       [this](StudioBackend& x) {
         svc.script("GET", "/v1/models", {FakeReply::error(401, "no")});
         x.test_api_key("sk-test");
       },
       0},
      {"key_blank", [](StudioBackend& x) { x.test_api_key(""); }, 0},
      {"fetch_only", [](StudioBackend& x) { x.fetch_wallet(false); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    // The service is shared by all cases, so its request log is emptied to count each call from
    // zero.
    svc.clear_log();
    c.call(*b);
    // The synchronisation runs in the background; counting before it ends could miss its request.
    ASSERT_TRUE(background_done());
    EXPECT_EQ(svc.count("GET", "/v1/models/media"), c.syncs);
    b.reset();
  }
}

// ---- bounds on what the page waits for -------------------------------------------------

TEST_F(WalletTest, PageCallsEndWithTheirFailureWhenTheServiceTrickles) {
  // Must be set before start(), which copies the waits into the backend. At 300 ms it strikes long
  // before the 2000 ms read timeout, so the total bound is what ends these calls.
  fast.wallet_total_timeout = Millis(300);
  struct Case {
    const char* name;
    const char* path;
    FakeReply reply;
    std::function<json(StudioBackend&)> call;
    std::string line;  // the call's failure line (start)
  };
  // Both bodies would be good answers if they arrived in time, so the failure can only come from
  // how slowly they are sent.
  std::vector<Case> cases = {
      {"wallet_refresh", "/api/wallet",
       FakeReply::trickled(
           FakeReply::json(200, {{"availableVnd", 5000}, {"email", "slow@example.com"}})),
       [](StudioBackend& x) { return x.check_wallet_now(nullptr); }, "error: Lỗi kiểm tra ví: "},
      {"key_test", "/v1/models",
       FakeReply::trickled(
           FakeReply::json(200, {{"data", json::array({{{"id", "m"}}, {{"id", "n"}}})}})),
       [](StudioBackend& x) { return x.test_api_key("sk-test"); },
       "error: Lỗi kết nối khi kiểm tra key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.reset();
    start();
    b->wallet.set(good_wallet(99.0));
    svc.script("GET", c.path, {c.reply});
    json r = c.call(*b);
    EXPECT_EQ(r["ok"], false);
    // Only the wallet refresh returns a record; the key test's failure has just its error text.
    if (r.contains("wallet")) {
      EXPECT_EQ(r["wallet"]["error"], "Lỗi kết nối");
    }
    ASSERT_TRUE(background_done());
    auto got = lines();
    ASSERT_FALSE(got.empty());
    // Only the first line and only its start are compared, because the failure text varies and
    // background work may log more after it.
    EXPECT_EQ(got[0].rfind(c.line, 0), 0u) << got[0];
    b.reset();
  }
}

// A body over the size bound ends like a lost connection: null result, the general error, and the
// old 99.0 kept.
TEST_F(WalletTest, OversizedWalletAnswerIsAFailedRead) {
  start();
  b->wallet.set(good_wallet(99.0));
  FakeReply big;
  // 1 << 20 is 1048576, more than the wallet read accepts.
  big.generated_size = 1 << 20;
  svc.script("GET", "/api/wallet", {big});
  EXPECT_TRUE(b->fetch_wallet(false).is_null());
  EXPECT_EQ(b->wallet.get()["error"], "Lỗi kết nối");
  EXPECT_EQ(b->wallet.get()["available"], 99.0);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("error: Lỗi kiểm tra ví: ", 0), 0u) << got[0];
}

// A key with a line break or a NUL (from the store, the settings or the environment)
// would add header fields of its own to every request; it is never sent.
TEST_F(WalletTest, KeyWithControlCharactersIsNeverSent) {
  // The length of 8 is given because a plain literal would end at the NUL and leave only sk-1.
  for (const std::string& key : {std::string("sk-1\r\nX-Evil: yes"), std::string("sk-1\0cut", 8)}) {
    svc.clear_log();
    start();
    // Put straight into the stored key, past the trimming and checks of the calls that take a key
    // from the page.
    b->api_key.set(key);
    b->wallet.set(good_wallet(99.0));
    EXPECT_TRUE(b->fetch_wallet(false).is_null());
    EXPECT_EQ(b->wallet.get()["error"], "Lỗi kết nối");

    // Null makes the key test use the stored key, so both calls meet the same bad value.
    json r = b->test_api_key(nullptr);
    EXPECT_EQ(r["ok"], false);
    ASSERT_TRUE(background_done());
    auto got = lines();
    // One line from each call, in call order. The failed key test started no synchronisation that
    // could add a third.
    ASSERT_EQ(got.size(), 2u) << all_log_text();
    EXPECT_EQ(got[0].rfind("error: Lỗi kiểm tra ví: ", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "error: Lỗi kết nối khi kiểm tra key: " + r["error"].get<std::string>());
    // No request of any kind may have arrived, whatever its path.
    EXPECT_TRUE(svc.requests().empty());
    b.reset();
  }
}

}  // namespace
}  // namespace vemto

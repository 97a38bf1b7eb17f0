// The top-up order: the amount rule, the login the site asks for, the answer's fall-backs,
// the QR image, and the password kept out of everything that lasts.
#include "backend/page_api.h"
#include "core/logo.h"
#include "platform/http_client.h"
#include "platform/secret_store.h"
#include "tests/wallet/wallet_fixture.h"

namespace vemto {
namespace {

using fake::FakeReply;

// Common ground for the order tests. A test decides whether the site sees a session, scripts the
// fake service's replies, calls create_topup_qr and then looks at both the answer and the requests
// the service recorded. With no session the first order is answered 401, which is what brings the
// login into play.
class TopupOrderTest : public WalletTest {
 protected:
  void SetUp() override {
    WalletTest::SetUp();
    start();
  }
  // Puts the session straight into the HTTP client's cookies, so orders succeed without a login
  // request. It does not set session_cookie, so tests about storing the session have to go through
  // a real login instead.
  void log_in_already() { b->http->set_cookie("127.0.0.1", "vemto_session", fake::kFakeSession); }
  // The JSON bodies of the orders the fake has recorded, in the order it returns them. It counts
  // retries too, so the size of the result tells how many orders were sent.
  std::vector<json> order_bodies() {
    std::vector<json> out;
    for (const auto& r : svc.requests("POST", "/api/orders")) out.push_back(r.json_body());
    return out;
  }
  // Orders a fixed "50.000" against a prepared answer. That is why 50000 appears as the amount in
  // the tests below whenever the answer names none. It can be called repeatedly in one test, and
  // each call replaces the prepared answer.
  json order_with(const json& body) {
    log_in_already();
    fake::set_order_answer(svc, body);
    return b->create_topup_qr("50.000");
  }
};

// ---- amount ----------------------------------------------------------------------------

struct AmountCase {
  const char* name;
  // A json value and not a string, because the amount may also arrive as a number: 50000 is
  // accepted, and 100000.5 is refused like text with decimals.
  json text;
  std::optional<std::int64_t> sent;  // nullopt: refused with `error`
  std::string error;
};

// For input that cannot be read as a whole amount: nothing but letters, a decimal part, or a
// number beyond 64 bits.
const char* const kInvalid = "Số tiền không hợp lệ.";
// For input that reads as a number but is too small: "9.999" is 9999, one below the 10000 that is
// just accepted.
const char* const kMinimum = "Số tiền nạp tối thiểu là 10.000đ.";

// Uses WithParamInterface and not TestWithParam, because TopupOrderTest already derives from
// googletest's Test and a second Test base would make the class ambiguous.
class AmountTable : public TopupOrderTest, public ::testing::WithParamInterface<AmountCase> {};

// A dot or comma before three digits is read as a thousands separator, so "100,000" gives 100000.
// One followed by one or two digits at the end marks decimals, and the amount is refused: dropping
// the comma from "100.000,50" would order 10000050, a hundred times too much.
TEST_P(AmountTable, SendsTheOrderOrRefusesBeforeSending) {
  const auto& c = GetParam();
  // With a session in place an accepted amount leads to exactly one order, so the count below is
  // not blurred by a login and a second try.
  log_in_already();
  json r = b->create_topup_qr(c.text);
  if (c.sent) {
    EXPECT_EQ(r["ok"], true) << r.dump();
    auto bodies = order_bodies();
    // Stops the test here if no order arrived, since the next lines read the first element.
    ASSERT_EQ(bodies.size(), 1u);
    // Compares the complete body, so an extra field beside the amount would fail as well.
    EXPECT_EQ(bodies[0].dump(), json({{"amount", *c.sent}}).dump());
    // The amount must not travel as floating point: a double cannot hold 9223372036854775807 and
    // would round it up by one.
    EXPECT_TRUE(bodies[0]["amount"].is_number_integer());
  } else {
    // The complete answer is compared, which also shows that a bad amount does not carry
    // need_login.
    EXPECT_EQ(r.dump(), json({{"ok", false}, {"error", c.error}}).dump());
    // The refusal has to happen before any request, and the watch for an incoming payment must not
    // start either.
    EXPECT_EQ(svc.count("POST", "/api/orders"), 0u);
    EXPECT_FALSE(b->topup_watching.load());
  }
}

// The last rows mark the edge of 64 bits: 9223372036854775807 is sent unchanged, one more is
// refused and does not wrap to a negative number, and 25 digits are refused too. The row names are
// already valid test names, so they are used as they are.
INSTANTIATE_TEST_SUITE_P(
    Amounts, AmountTable,
    ::testing::Values(
        AmountCase{"dot_thousands", "10.000", 10000, ""},
        AmountCase{"exactly_minimum", "10000", 10000, ""},
        AmountCase{"below_minimum", "9.999", std::nullopt, kMinimum},
        AmountCase{"empty", "", std::nullopt, kInvalid},
        AmountCase{"letters_only", "abc", std::nullopt, kInvalid},
        AmountCase{"with_currency_sign", "100.000đ", 100000, ""},
        AmountCase{"comma_thousands", "100,000", 100000, ""},
        AmountCase{"spaces_and_word", " 20 000 VND ", 20000, ""},
        AmountCase{"number_value", 50000, 50000, ""},
        AmountCase{"dot_two_decimals", "100000.00", std::nullopt, kInvalid},
        AmountCase{"comma_two_decimals", "100.000,50", std::nullopt, kInvalid},
        AmountCase{"one_decimal", "10000.5", std::nullopt, kInvalid},
        AmountCase{"decimal_then_currency", "100.000,50 đ", std::nullopt, kInvalid},
        AmountCase{"float_number_value", 100000.5, std::nullopt, kInvalid},
        AmountCase{"largest_64_bit", "9223372036854775807", 9223372036854775807LL, ""},
        AmountCase{"beyond_64_bit", "9223372036854775808", std::nullopt, kInvalid},
        AmountCase{"twenty_five_digits", "1234567890123456789012345", std::nullopt, kInvalid}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- login ------------------------------------------------------------------------------

TEST_F(TopupOrderTest, SiteAsksForLoginWithoutEmailOrPassword) {
  // need_login tells this answer apart from a plain refusal, so the page can ask for credentials.
  // The three calls below must all give exactly this text.
  const json need = {{"ok", false},
                     {"need_login", true},
                     {"error",
                      "Vui lòng nhập Email & Mật khẩu tài khoản Vemto (chỉ cần 1 lần để lưu phiên "
                      "tạo QR)."}};
  // Each call lacks something different: first the email is unknown although a password is given,
  // then the email is known but the password is empty, and last a blank email falls back to the
  // known one while the password is still missing.
  b->user_email.set("");
  EXPECT_EQ(b->create_topup_qr("10000", "", "pw").dump(), need.dump());
  b->user_email.set(fake::kFakeEmail);
  EXPECT_EQ(b->create_topup_qr("10000", "", "").dump(), need.dump());
  EXPECT_EQ(b->create_topup_qr("10000", "  ", "").dump(), need.dump());
  // No login is tried with incomplete credentials. The three orders counted next show that the
  // site is asked first, and that a login matters only once it has answered 401.
  EXPECT_EQ(svc.count("POST", "/api/auth/login"), 0u);
  EXPECT_EQ(svc.count("POST", "/api/orders"), 3u);
}

TEST_F(TopupOrderTest, RefusedLoginAsksForLoginAgain) {
  json r = b->create_topup_qr("10000", fake::kFakeEmail, "sai");
  // The site's own text and code are appended to the fixed opening, and need_login stays set so
  // that the user can try again.
  EXPECT_EQ(r.dump(), json({{"ok", false},
                            {"need_login", true},
                            {"error",
                             "Đăng nhập thất bại: Sai email hoặc mật khẩu | "
                             "code=invalid_credentials"}})
                          .dump());
  // A failed login must not be followed by a second order, so only the one that met the 401 is
  // counted.
  EXPECT_EQ(svc.count("POST", "/api/orders"), 1u);
  EXPECT_EQ(b->session_cookie.get(), "");
}

TEST_F(TopupOrderTest, LoginWithoutCookieStoresNothingAndSecond401IsARefusal) {
  // The login is answered as a success but brings no cookie, so the repeated order meets a 401
  // again.
  fake::set_login_sets_cookie(svc, false);
  b->user_email.set("");
  json r = b->create_topup_qr("10000", fake::kFakeEmail, fake::kFakePassword);
  // There is no need_login here: the second 401 counts as the order's refusal, which keeps the
  // call from going round in a loop of logins.
  EXPECT_EQ(r.dump(), json({{"ok", false},
                            {"error", "Không tạo được đơn: Chưa đăng nhập | code=unauthorized"}})
                          .dump());
  // The sequence is order, login, order, and then it stops.
  EXPECT_EQ(svc.count("POST", "/api/auth/login"), 1u);
  EXPECT_EQ(svc.count("POST", "/api/orders"), 2u);
  EXPECT_EQ(b->session_cookie.get(), "");
  // Email and settings file stay untouched as well. A login is remembered only when it produced a
  // session.
  EXPECT_EQ(b->user_email.get(), "");
  EXPECT_FALSE(std::filesystem::exists(cfg_path()));
}

TEST_F(TopupOrderTest, GoodLoginStoresCookieAndEmailThenOrders) {
  b->user_email.set("");
  // The blanks around the email must be gone both in the stored value and in the login body
  // checked below.
  json r = b->create_topup_qr("10000", "  " + fake::kFakeEmail + " ", fake::kFakePassword);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(b->session_cookie.get(), fake::kFakeSession);
  EXPECT_EQ(b->user_email.get(), fake::kFakeEmail);
  // The settings file holds the email but not the session cookie, which belongs in the secret
  // store.
  json file = parse_json(read_file_text(cfg_path()));
  EXPECT_EQ(file["email"], fake::kFakeEmail);
  EXPECT_FALSE(file.contains("session_cookie"));
  // Polled and not read once, because the call may return before the cookie has reached the secret
  // store.
  EXPECT_TRUE(eventually(
      [&] { return secrets->peek(SECRET_SESSION_COOKIE).value_or("") == fake::kFakeSession; }));

  auto logins = svc.requests("POST", "/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  // Comparing the serialised text fixes the body to these two fields in this order.
  EXPECT_EQ(logins[0].json_body().dump(),
            json({{"email", fake::kFakeEmail}, {"password", fake::kFakePassword}}).dump());
  EXPECT_EQ(logins[0].header("Content-Type").value_or(""), "application/json");
  // Orders are identified by the session cookie, so no Authorization header may go along with
  // them.
  for (const auto& o : svc.requests("POST", "/api/orders"))
    EXPECT_FALSE(o.header("Authorization").has_value());
  auto orders = svc.requests("POST", "/api/orders");
  // The first order was turned away and the second is the repeat after the login, so only the
  // second has to carry the new cookie. at() throws and fails the test if the cookie is missing.
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[1].cookies.at("vemto_session"), fake::kFakeSession);
}

TEST_F(TopupOrderTest, EmailFallsBackToTheKnownOne) {
  // The call passes an empty email, so the login can only succeed with the value stored here.
  b->user_email.set(fake::kFakeEmail);
  json r = b->create_topup_qr("10000", "", fake::kFakePassword);
  EXPECT_EQ(r["ok"], true) << r.dump();
  auto logins = svc.requests("POST", "/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].json_body()["email"], fake::kFakeEmail);
}

// ---- the answer -------------------------------------------------------------------------

TEST_F(TopupOrderTest, AnswerTakesPayosFirstThenBankThenEmpty) {
  // Covers where each field of the answer comes from. The rows run one after another on the same
  // backend, and order_with replaces the site's answer for each.
  struct Case {
    const char* name;
    json order_answer;
    json expected;  // every key but qr_data_uri
  };
  // Every value differs from its counterpart in the bank map below, so the result shows which of
  // the two a field was taken from.
  const json payos = {{"description", "NAP1"},
                      {"bankId", "970422"},
                      {"account", "111"},
                      {"holder", "PAYOS HOLDER"}};
  const json bank = {{"bankId", "970436"}, {"account", "222"}, {"holder", "BANK HOLDER"}};
  // The content falls back step by step: the payos description gives "NAP1", without it
  // transfer_content gives "TC2", and without both the code is used, as with 77. An amount of 0
  // counts as absent and becomes the 50000 asked for. Empty strings and nulls fall through in the
  // same way.
  std::vector<Case> cases = {
      {"payos_over_bank",
       {{"order",
         {{"code", "C1"}, {"amount_vnd", 50000}, {"transfer_content", "TC"}, {"payos", payos}}},
        {"bank", bank},
        {"instructions", "Hướng dẫn"}},
       {{"ok", true},
        {"code", "C1"},
        {"amount", 50000},
        {"bank_id", "970422"},
        {"account", "111"},
        {"holder", "PAYOS HOLDER"},
        {"content", "NAP1"},
        {"instructions", "Hướng dẫn"}}},
      {"complete_payos_leaves_a_malformed_bank_unread",
       {{"order", {{"code", "C4"}, {"payos", payos}}}, {"bank", "VCB"}},
       {{"ok", true},
        {"code", "C4"},
        {"amount", 50000},
        {"bank_id", "970422"},
        {"account", "111"},
        {"holder", "PAYOS HOLDER"},
        {"content", "NAP1"},
        {"instructions", ""}}},
      {"bank_without_payos",
       {{"order", {{"code", "C2"}, {"transfer_content", "TC2"}}}, {"bank", bank}},
       {{"ok", true},
        {"code", "C2"},
        {"amount", 50000},
        {"bank_id", "970436"},
        {"account", "222"},
        {"holder", "BANK HOLDER"},
        {"content", "TC2"},
        {"instructions", ""}}},
      {"empty_payos_values_fall_through",
       {{"order",
         {{"code", 77}, {"amount_vnd", 0}, {"payos", {{"description", ""}, {"bankId", nullptr}}}}},
        {"bank", bank}},
       {{"ok", true},
        {"code", 77},
        {"amount", 50000},
        {"bank_id", "970436"},
        {"account", "222"},
        {"holder", "BANK HOLDER"},
        {"content", 77},
        {"instructions", ""}}},
      {"nothing_at_all",
       json::object(),
       {{"ok", true},
        {"code", ""},
        {"amount", 50000},
        {"bank_id", ""},
        {"account", ""},
        {"holder", ""},
        {"content", ""},
        {"instructions", ""}}},
      {"site_amount_as_it_comes",
       {{"order", {{"code", "C3"}, {"amount_vnd", "50.000"}}}},
       {{"ok", true},
        {"code", "C3"},
        {"amount", "50.000"},
        {"bank_id", ""},
        {"account", ""},
        {"holder", ""},
        {"content", "C3"},
        {"instructions", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = order_with(c.order_answer);
    // The eight expected keys plus qr_data_uri. An added field fails here and has to be entered in
    // every row.
    ASSERT_EQ(r.size(), 9u) << r.dump();
    // Relies on qr_data_uri being the last key. It is then erased, so that the rest can be
    // compared as a whole.
    EXPECT_EQ(r.back(), "");  // no qrUrl
    r.erase("qr_data_uri");
    // Comparing text also fixes the types: a code of 77 must stay a number, and "50.000" from the
    // site must stay the string it was.
    EXPECT_EQ(r.dump(), c.expected.dump());
  }
}

TEST_F(TopupOrderTest, QrImageBecomesDataAddressWhenItCanBeFetched) {
  const std::string data = "data:image/png;base64," + base64_encode(fake::fake_qr_png());
  // Serves an image with an empty Content-Type, so that the data address has to fall back to
  // image/png.
  svc.answer("GET", "/qr/untyped.png", [] {
    FakeReply r = FakeReply::text(200, "raw");
    r.headers = {{"Content-Type", ""}};
    return r;
  }());
  struct Case {
    const char* name;
    json qr;
    std::string expected;
    std::size_t fetched;  // QR requests the fake saw
  };
  // A relative address is completed with the site's own. If the fetch fails, the address itself is
  // returned so that the page still has something to use, and an address that is not a web address
  // is handed back without any request.
  std::vector<Case> cases = {
      {"relative", "/api/orders/qr/A.png", data, 1},
      {"absolute", svc.url() + "/api/orders/qr/B.png", data, 1},
      {"failing", svc.url() + "/nowhere.png", svc.url() + "/nowhere.png", 1},
      {"untyped", svc.url() + "/qr/untyped.png", "data:image/png;base64," + base64_encode("raw"),
       1},
      {"absent", nullptr, "", 0},
      {"not_a_web_address", "file:///etc/passwd", "file:///etc/passwd", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of earlier rows, so that the count below belongs to this row alone.
    svc.clear_log();
    json order = {{"code", "Q"}};
    // For the "absent" row the key is left out altogether and not sent as null.
    if (!c.qr.is_null()) order["qrUrl"] = c.qr;
    json r = order_with({{"order", order}});
    EXPECT_EQ(r["qr_data_uri"], c.expected);
    // Counts every GET except those for the wallet, which are not QR fetches and would spoil the
    // number.
    std::size_t gets = 0;
    for (const auto& q : svc.requests())
      if (q.method == "GET" && q.path != "/api/wallet") ++gets;
    EXPECT_EQ(gets, c.fetched);
  }
}

TEST_F(TopupOrderTest, UnreadableAnswersFailTheOrder) {
  log_in_already();
  // The status is 200, so only the body can reveal the failure. Text that is not JSON gets a
  // different message from JSON of the wrong shape, tested next.
  svc.script("POST", "/api/orders", {FakeReply::text(200, "<html>oops</html>", "text/html")});
  json r = b->create_topup_qr("10000");
  EXPECT_EQ(
      r.dump(),
      json({{"ok", false}, {"error", "Câu trả lời của trang không phải JSON hợp lệ."}}).dump());

  // All of these parse as JSON but have the wrong shape: a list at the top, an order that is text,
  // and a payos that is a number. The last one complements the earlier row where a malformed bank
  // did no harm because payos was complete.
  for (const json& body :
       {json::array({1, 2}), json({{"order", "VT1"}}), json({{"order", {{"payos", 5}}}}),
        // the gateway lacks a detail, so `bank` is needed and is no map
        json({{"order", {{"payos", {{"bankId", "970422"}}}}}, {"bank", json::array({1})}})}) {
    SCOPED_TRACE(body.dump());
    r = order_with(body);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Câu trả lời của trang không đúng dạng.");
  }
}

TEST_F(TopupOrderTest, OrderRefusalCarriesTheSiteText) {
  log_in_already();
  // An empty body offers nothing to quote, so the message ends after its fixed part, without a
  // dangling colon.
  svc.script("POST", "/api/orders", {FakeReply::text(502, "")});
  EXPECT_EQ(b->create_topup_qr("10000").dump(),
            json({{"ok", false}, {"error", "Không tạo được đơn"}}).dump());
  // With a readable error the same opening is followed by the site's text and its code.
  svc.script("POST", "/api/orders", {FakeReply::error(422, "Đơn quá lớn", "too_big")});
  EXPECT_EQ(
      b->create_topup_qr("10000").dump(),
      json({{"ok", false}, {"error", "Không tạo được đơn: Đơn quá lớn | code=too_big"}}).dump());
}

TEST_F(TopupOrderTest, LogsTheAmountAskedForAndStartsTheWatch) {
  // The site's amount of 999 differs on purpose from the 50000 asked for: the answer passes on the
  // site's figure, while the log line names the one requested.
  json r = order_with({{"order", {{"code", "VT9"}, {"amount_vnd", 999}}}});
  EXPECT_TRUE(b->topup_watching.load());
  EXPECT_EQ(r["amount"], 999);
  auto got = lines();
  // One order writes exactly one line, and the watch it starts adds none at this point.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "info: Đã tạo mã QR nạp tiền đơn VT9 (50.000đ).");
}

// The password goes only into the login body: not into the settings, the credential
// store, the log or any answer, even when the site echoes it back.
TEST_F(TopupOrderTest, PasswordAppearsNowhereThatLasts) {
  const std::string pw = "Bí-mật-42!";
  // Gathers every answer of the test so that all of them can be searched for the password at the
  // end.
  std::vector<json> answers;
  b->user_email.set("");
  // First attempt: the site repeats the password inside its refusal, the most direct way for it to
  // reach an answer or the log.
  svc.script("POST", "/api/auth/login", {FakeReply::error(401, "Sai mật khẩu: " + pw, "bad")});
  answers.push_back(b->create_topup_qr("10000", fake::kFakeEmail, pw));
  FakeReply hang;
  // Second attempt: the connection is dropped during the login, so the error text comes from the
  // transport and not from the site.
  hang.hang_up = true;
  svc.script("POST", "/api/auth/login", {hang});
  answers.push_back(b->create_topup_qr("10000", fake::kFakeEmail, pw));
  // Third attempt: the login succeeds and sets the session, which leads to the email being written
  // to the settings file.
  svc.script("POST", "/api/auth/login", {[&] {
               FakeReply ok = FakeReply::json(200, {{"ok", true}});
               ok.headers.emplace_back("Set-Cookie",
                                       "vemto_session=" + fake::kFakeSession + "; Path=/");
               return ok;
             }()});
  // Both replies serve the third attempt. The 401 triggers the login, and the repeated order is
  // then refused with a text that contains the password again.
  svc.script("POST", "/api/orders",
             {FakeReply::error(401, "login"), FakeReply::error(400, "bad " + pw)});
  answers.push_back(b->create_topup_qr("10000", fake::kFakeEmail, pw));
  answers.push_back(b->create_topup_qr("10000", fake::kFakeEmail, pw));
  // The two state answers are included because anything the backend had kept from the calls above
  // could come out through them.
  answers.push_back(b->get_init_state());
  answers.push_back(b->poll_state());
  // Makes sure the search of the settings file below has a file to read.
  ASSERT_TRUE(std::filesystem::exists(cfg_path()));

  // The quoted site text survives with only the password masked, so the user still learns the
  // reason.
  EXPECT_EQ(answers[0]["error"], "Đăng nhập thất bại: Sai mật khẩu: *** | code=bad");
  for (const auto& a : answers) EXPECT_EQ(write_json(a).find(pw), std::string::npos) << a.dump();
  EXPECT_EQ(read_file_text(cfg_path()).find(pw), std::string::npos);
  EXPECT_EQ(all_log_text().find(pw), std::string::npos);
  // Both entries of the secret store are searched. A missing entry reads as empty and passes.
  for (auto name : {SECRET_API_KEY, SECRET_SESSION_COOKIE})
    EXPECT_EQ(secrets->peek(name).value_or("").find(pw), std::string::npos);
  // Four calls but three logins: the fourth call used the session gained by the third.
  EXPECT_EQ(svc.requests("POST", "/api/auth/login").size(), 3u);
}

TEST_F(TopupOrderTest, PageCallTakesAmountEmailAndPasswordInOrder) {
  b->user_email.set("");
  // Arguments are matched by position, so changing their order on either side would send the
  // password as the email.
  json r = call_page_operation(*b, "create_topup_qr",
                               json::array({"10.000", fake::kFakeEmail, fake::kFakePassword}));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["amount"], 10000);
  // Email and password may be left off the end of the list. The invalid amount then gives the same
  // refusal as a direct call.
  EXPECT_EQ(call_page_operation(*b, "create_topup_qr", json::array({"abc"}))["error"], kInvalid);
}

// ---- redirects and the page's wait -------------------------------------------------------

// A redirect of the order or the login is never followed: following it would make a
// second order, or hand the password to whoever the address names.
TEST_F(TopupOrderTest, RedirectOfOrderOrLoginIsItsRefusal) {
  // These two codes tell a client to repeat the request with the same method and body, so
  // following them would send the order or the password on in full.
  for (int status : {307, 308}) {
    SCOPED_TRACE(status);
    // Stands for the place the redirect points to. It records its requests, and the final check
    // needs that record to be empty.
    fake::FakeService other;
    // Log and cookies are cleared for each status, so the counts start at zero and no session is
    // left from the round before.
    svc.clear_log();
    b->http->clear_cookies();
    // The order, already logged in.
    log_in_already();
    svc.script("POST", "/api/orders", {FakeReply::redirect(status, other.url() + "/api/orders")});
    json r = b->create_topup_qr("10000");
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Không tạo được đơn") << r.dump();  // an empty body: nothing quoted
    EXPECT_EQ(svc.count("POST", "/api/orders"), 1u);

    // The login the site asks for.
    b->http->clear_cookies();
    // With the cookies gone the order is answered 401, which leads to this redirected login.
    svc.script("POST", "/api/auth/login",
               {FakeReply::redirect(status, other.url() + "/api/auth/login")});
    r = b->create_topup_qr("10000", fake::kFakeEmail, fake::kFakePassword);
    EXPECT_EQ(r["ok"], false);
    // A redirected login is treated like a refused one, so the page may ask for the credentials
    // again.
    EXPECT_EQ(r["need_login"], true);
    EXPECT_EQ(r["error"], "Đăng nhập thất bại") << r.dump();
    EXPECT_EQ(svc.count("POST", "/api/auth/login"), 1u);
    // One order from the first half and one from the second, with none sent after the failed
    // login.
    EXPECT_EQ(svc.count("POST", "/api/orders"), 2u);
    EXPECT_TRUE(other.requests().empty());
  }
}

TEST_F(TopupOrderTest, TricklingSiteEndsTheCallAtItsDeadline) {
  // Limits the whole exchange to 300 ms. A timeout on single reads would not do, since every small
  // piece that arrives would start it again.
  b->durations().wallet_total_timeout = Millis(300);
  log_in_already();
  svc.script("POST", "/api/orders",
             {FakeReply::trickled(FakeReply::json(200, {{"order", {{"code", "SLOW"}}}}))});
  json r = b->create_topup_qr("10000");
  EXPECT_EQ(r["ok"], false);
  // Only the presence of a message is checked, since its wording is not what this test is about.
  EXPECT_FALSE(r["error"].get<std::string>().empty());

  // A QR image that trickles is given up like a failed fetch: its address is answered.
  svc.answer("GET", "/qr/slow.png",
             FakeReply::trickled(FakeReply::text(200, std::string(100, 'q'))));
  const std::string qr = svc.url() + "/qr/slow.png";
  r = order_with({{"order", {{"code", "Q"}, {"qrUrl", qr}}}});
  // The order was already accepted, so giving up on the image must not turn it into a failure.
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["qr_data_uri"], qr);
}

}  // namespace
}  // namespace vemto

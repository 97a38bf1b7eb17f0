// The wallet in the real program against the fake service: the key checked from the
// page, the balance shown, a QR order that needs one site login, the watch seeing the
// money arrive, and the web top-up window opened and closed beside the studio.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/logo.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/studio_session.h"
#include "tests/e2e/x11_windows.h"
#include "tests/fake_service/fake_service.h"
#include "tests/fake_service/wallet_routes.h"

namespace vemto::e2e {
namespace {

namespace fs = std::filesystem;

// wait_for_window compares titles for exact equality, so this must match the window's title to the
// last character, both when it opens and when it is gone.
const std::string kTopupTitle = "Nạp tiền — Vemto API";
// The suite registers its picture under this path and a later test counts the requests for it, so
// both use the one constant.
const std::string kQrPath = "/api/orders/qr/VT1001.png";
constexpr auto kShort = std::chrono::seconds(15);

// The exit status is all std::system gives back, so identify writes to a file beside the picture
// and that is read. A failed command gives an empty string, which no expected size equals.
std::string image_size(const std::string& path) {
  const std::string out = path + ".size";
  const std::string cmd = "identify -format %wx%h '" + path + "' > '" + out + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? read_file(out) : std::string();
}

// Counts the distinct colours (%k). A failed command gives 0, which the polling loop below takes
// as "not painted yet" rather than as an error.
int colour_count(const std::string& path) {
  const std::string out = path + ".colours";
  const std::string cmd = "identify -format %k '" + path + "' > '" + out + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0 ? std::atoi(read_file(out).c_str()) : 0;
}

// A real picture for the QR endpoint, so the dialog's screenshot shows one.
std::string qr_picture(const std::string& folder) {
  const std::string path = folder + "/qr.png";
  const std::string cmd =
      "convert -size 240x240 pattern:checkerboard -monochrome '" + path + "' >/dev/null 2>&1";
  // Empty means ImageMagick failed. The suite still starts then, and the QR test reports it by its
  // own assertion.
  return std::system(cmd.c_str()) == 0 ? read_file(path) : std::string();
}

// Children of parent that ended and were never waited for.
int zombie_children(pid_t parent) {
  int n = 0;
  // With an error code, a /proc that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file((entry.path() / "stat").string());
    // The program name stands in parentheses and may itself hold spaces or ')', so parsing starts
    // after the last one. "41 (a) b) Z 7 ..." leaves " Z 7 ...", which reads as state Z and parent
    // 7.
    const auto close = stat.rfind(')');
    // Text without a ')' is no process's stat line, so the entry is passed over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = -1;
    rest >> state >> ppid;
    if (ppid == parent && state == "Z") ++n;
  }
  return n;
}

// One studio for the suite; the tests run in the order written and build on each other.
class WalletE2E : public ::testing::Test {
 protected:
  // The order matters: the picture needs the scratch folder, and the studio needs both that folder
  // and the service's address. The QR answer is registered before the studio starts, so no request
  // can meet the route without it.
  static void SetUpTestSuite() {
    svc_ = new fake::FakeService();
    home_ = new ScratchHome();
    qr_png_ = qr_picture(home_->root);
    if (!qr_png_.empty()) {
      fake::FakeReply qr;
      qr.status = 200;
      qr.headers = {{"Content-Type", "image/png"}};
      qr.body = qr_png_;
      svc_->answer("GET", kQrPath, qr);
    }
    session_ = new StudioSession(*home_, svc_->url(), "wallet_studio",
                                 {{"VEMTO_TEST_TOPUP_WATCH_MS", "250"}});
  }
  // The reverse of the set-up, so the studio is gone before the folder and the service it works
  // with.
  static void TearDownTestSuite() {
    delete session_;
    delete home_;
    delete svc_;
  }
  // A failed assertion here makes gtest skip the test's body, so a studio that did not start is
  // reported by its own message in each test.
  void SetUp() override { ASSERT_EQ(session_->failure(), ""); }

  static json eval(const std::string& expr) { return session_->eval(expr); }
  // Only the value comes back, not whether the wait succeeded, so callers compare it once more
  // with what they wanted.
  static json wait(const std::string& expr, const json& want,
                   std::chrono::milliseconds d = kShort) {
    return session_->page().wait_for(expr, want, d).value;
  }

  // gtest builds a new fixture object for each test, so what the tests share has to be static.
  static inline fake::FakeService* svc_ = nullptr;
  static inline ScratchHome* home_ = nullptr;
  static inline StudioSession* session_ = nullptr;
  static inline std::string qr_png_;
};

// These two are page expressions, not results: each eval or wait reads the page afresh.
const std::string kToast = "document.getElementById('toast').textContent";
const std::string kDialogOpen = "document.getElementById('topupModal').classList.contains('open')";

TEST_F(WalletE2E, TheKeyCheckedFromThePageShowsTheBalance) {
  // A native alert would hold up the page's script until dismissed, so it is replaced by one that
  // collects its messages, and their number is checked below. The key is entered with blanks on
  // both sides to see that they are trimmed before it is sent.
  eval(R"((() => {
    window.__alerts = [];
    window.alert = (m) => { window.__alerts.push(String(m)); };
    document.getElementById('apiKeyInput').value = '  vt-e2e-wallet  ';
    [...document.querySelectorAll('.key-capsule button')].find((b) => b.textContent === 'Kiểm tra').click();
    return true;
  })())");
  // This is the one wait before the page is read. The reads below are taken once, so they count on
  // the wallet fields being filled by the time the toast shows.
  EXPECT_EQ(wait(kToast, "✅ API key hợp lệ! Đã cập nhật số dư ví."),
            "✅ API key hợp lệ! Đã cập nhật số dư ví.");
  EXPECT_EQ(eval("document.getElementById('walletBal').textContent"), "150.000đ");
  EXPECT_EQ(eval("document.getElementById('walletBal').className"), "wallet-val");
  EXPECT_EQ(eval("document.getElementById('keyDot').className"), "key-dot ok");
  EXPECT_EQ(eval("document.getElementById('emailSub').textContent"),
            fake::kFakeEmail + " · Đã dùng 25.000đ");
  EXPECT_EQ(eval("window.__alerts.length"), 0);

  const auto tests = svc_->requests("GET", "/v1/models");
  // back() on an empty list is undefined, so the test has to stop here if no request came.
  ASSERT_FALSE(tests.empty());
  EXPECT_EQ(tests.back().header("Authorization").value_or(""), "Bearer vt-e2e-wallet");
  ASSERT_TRUE(svc_->wait_for("GET", "/api/wallet", 1));
  EXPECT_EQ(svc_->requests("GET", "/api/wallet").back().header("Authorization").value_or(""),
            "Bearer vt-e2e-wallet");
}

TEST_F(WalletE2E, AQrOrderWithOneLoginIsShownInTheDialog) {
  ASSERT_FALSE(qr_png_.empty()) << "ImageMagick made no QR picture";
  // The e-mail is emptied on purpose: the page has to fill it in by itself, while the password is
  // given here.
  eval(R"((() => {
    document.querySelector('.wallet-pill .btn-emerald').click();
    document.getElementById('topupEmail').value = '';
    document.getElementById('topupPassword').value = 'mật-khẩu đúng';
    return true;
  })())");
  // The e-mail comes from the wallet read's snapshot while the field is empty.
  EXPECT_EQ(wait("document.getElementById('topupEmail').value", fake::kFakeEmail),
            fake::kFakeEmail);
  // The 500k pill is chosen first and then overruled by the typed amount. The order must carry
  // 100000 and the mark must end on 100k, so a stale choice would show in either check.
  eval(R"((() => {
    [...document.querySelectorAll('#topupModal .pill')].find((p) => p.textContent === '500k').click();
    document.getElementById('topupAmount').value = '100.000';
    document.getElementById('btnGenQr').click();
    return true;
  })())");
  const std::string status = "Đơn VT1001: Quét mã bên dưới, tiền vào ví tự động sau vài giây.";
  // An assertion that ends the test, since everything below reads what this order produced.
  ASSERT_EQ(wait("document.getElementById('topupStatus').textContent", status), status);

  // One evaluation reads all the fields at the same moment, and one comparison then prints every
  // difference together. "button": false means the button is enabled again.
  const auto shown = eval(R"((() => {
    const $ = (id) => document.getElementById(id);
    return {
      box: getComputedStyle($('qrResultBox')).display,
      bank: $('qrBank').textContent, acc: $('qrAcc').textContent,
      holder: $('qrHolder').textContent, amt: $('qrAmt').textContent,
      content: $('qrContent').textContent, button: $('btnGenQr').disabled,
      marked: [...document.querySelectorAll('#topupModal .pill.active')].map((p) => p.textContent),
    };
  })())");
  EXPECT_EQ(shown, json::parse(R"({"box": "flex", "bank": "970422", "acc": "0123456789",
    "holder": "CONG TY VEMTO", "amt": "100.000đ", "content": "NAPVT1001", "button": false,
    "marked": ["100k"]})"));
  // The picture is embedded in the page as a data URL, so its exact bytes can be compared with
  // those the service gave.
  EXPECT_EQ(eval("document.getElementById('qrImage').getAttribute('src')"),
            "data:image/png;base64," + base64_encode(qr_png_));
  // The source can be set before the picture is decoded. Until it is complete the expression gives
  // 0, and then the 240 pixels qr_picture drew.
  EXPECT_EQ(wait("(() => { const i = document.getElementById('qrImage');"
                 " return i.complete ? i.naturalWidth : 0; })()",
                 240),
            240);

  // One refused order, one login, then the order again with the site's cookie.
  const auto orders = svc_->requests("POST", "/api/orders");
  // The exact count guards the two indexes below, and a third order would mean the login was
  // retried needlessly.
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0].cookies.count("vemto_session"), 0u);
  EXPECT_EQ(orders[1].cookies.at("vemto_session"), fake::kFakeSession);
  // The typed "100.000" has a thousands dot, and the service must get the number 100000.
  EXPECT_EQ(orders[1].json_body(), json::parse(R"({"amount": 100000})"));
  const auto logins = svc_->requests("POST", "/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].json_body().value("email", ""), fake::kFakeEmail);
  EXPECT_EQ(svc_->count("GET", kQrPath), 1u);

  const std::string shot = kArtifacts + "/wallet_topup_qr.png";
  ASSERT_TRUE(screenshot(session_->window(), shot));
  EXPECT_EQ(image_size(shot), "1340x900");
  EXPECT_TRUE(eval(kDialogOpen));
}

TEST_F(WalletE2E, TheRaisedBalanceClosesTheDialogWithTheSuccessToast) {
  // Closed and opened again: the push closes whatever dialog is open.
  eval("closeModal('topupModal'); openTopupModal(); true");
  // Without this, the later check that the dialog is closed would also pass for one that never
  // opened.
  ASSERT_EQ(eval(kDialogOpen), true);
  // The wallet stood at 150.000 in the first test, so 50000 more gives the 200.000 of the toast.
  // Run alone, this test still depends on that starting balance.
  fake::raise_wallet(*svc_, 50000);
  const std::string toast = "🎉 Nạp thành công +50.000đ! Số dư mới: 200.000đ";
  EXPECT_EQ(wait(kToast, toast), toast);
  EXPECT_EQ(eval(kDialogOpen), false);
  EXPECT_EQ(wait("document.getElementById('walletBal').textContent", "200.000đ"), "200.000đ");
  EXPECT_EQ(eval("document.getElementById('toast').classList.contains('show')"), true);
  ASSERT_TRUE(screenshot(session_->window(), kArtifacts + "/wallet_topup_arrived.png"));
}

TEST_F(WalletE2E, TheWebTopupWindowShowsTheSitesPageAndClosesLeavingTheStudioWhole) {
  // Counted first, so the wait below is met only by a request this press causes.
  const auto before = svc_->count("GET", "/dashboard/topup");
  eval("document.querySelector('button[title=\"Mở trang nạp tiền web\"]').click(); true");
  const auto child = wait_for_window(kTopupTitle, kWaits.window);
  ASSERT_TRUE(child) << "no top-up window";
  EXPECT_TRUE(svc_->wait_for("GET", "/dashboard/topup", before + 1, kShort));
  // The top-up window runs in a child process of the studio, and exactly one may exist.
  EXPECT_EQ(child_processes(session_->process().pid(), "vemto-studio").size(), 1u);
  EXPECT_TRUE(fs::is_directory(home_->data_folder() + "/webview-topup"));
  // The site's page painted in the window: more than the blank ground's one colour.
  const std::string shot = kArtifacts + "/wallet_topup_window.png";
  int colours = 0;
  // Ends at three colours or more, or after kShort. A screenshot that fails leaves the last count
  // as it was and the loop tries again.
  for (auto until = std::chrono::steady_clock::now() + kShort;
       colours <= 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (screenshot(child->id, shot)) colours = colour_count(shot);
  }
  EXPECT_GT(colours, 2) << "the top-up window stayed blank";

  // A second press while the window is open starts nothing new: the button's own call,
  // awaited, so any window it were to start would already be running.
  const auto answered = session_->page().evaluate_await(
      "window.studio.api.open_web_topup().then((r) => !!(r && r.ok))", kShort);
  EXPECT_TRUE(answered.ok && answered.value == true) << answered.error;
  // Still the one child from the first press; a second window would make it two.
  EXPECT_EQ(child_processes(session_->process().pid(), "vemto-studio").size(), 1u);

  // This only sends the request. The window's program closes by itself some time later, hence the
  // polling.
  ASSERT_TRUE(request_close(child->id));
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + kWaits.exit;
       !gone && std::chrono::steady_clock::now() < until;) {
    // The window is looked for only once no child is left. A zero deadline means a single look.
    gone = child_processes(session_->process().pid(), "vemto-studio").empty() &&
           !wait_for_window(kTopupTitle, std::chrono::milliseconds(0));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the top-up window outlived its close";
  // The studio reaps its ended child; a zombie that stays is the fault.
  int zombies = zombie_children(session_->process().pid());
  for (auto until = std::chrono::steady_clock::now() + kShort;
       zombies > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    zombies = zombie_children(session_->process().pid());
  }
  EXPECT_EQ(zombies, 0);

  // The studio goes on as before: its window, its page and its bridge.
  ASSERT_TRUE(session_->running());
  const auto studio = wait_for_window(kStudioWindowTitle, std::chrono::milliseconds(0));
  ASSERT_TRUE(studio);
  // The same id shows that this is the first window and not one opened in its place.
  EXPECT_EQ(studio->id, session_->window());
  EXPECT_EQ(studio->width, 1340);
  EXPECT_EQ(studio->height, 900);
  // The balance read at start-up may still be on its way: its arrival is the sign.
  EXPECT_EQ(session_->page()
                .wait_for("document.getElementById('walletBal').textContent", "200.000đ", kShort)
                .value,
            "200.000đ");
  const auto poll = session_->page().evaluate_await(
      "window.studio.api.poll_state().then((d) => d.wallet.available)");
  ASSERT_TRUE(poll.ok) << poll.error;
  // JSON numbers compare by value, so an integer 200000 would match as well.
  EXPECT_EQ(poll.value, 200000.0);
}

}  // namespace
}  // namespace vemto::e2e

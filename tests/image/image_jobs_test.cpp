// Image jobs against the fake service: the form's checks and the body sent, the answers,
// the saved picture and its entry, names that never collide, writes that fail, and
// deleting entries.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include "core/data_files.h"
#include "core/file_io.h"
#include "core/json_text.h"
#include "core/logo.h"
#include "core/url.h"
#include "platform/http_client.h"
#include "tests/image/image_jobs_fixture.h"

namespace vemto::testing {
namespace {

using fake::FakeReply;
using fake::PictureKind;

// The tests compare these texts and paths whole, so a changed word in a refusal or a changed
// endpoint fails the rows that use it.
const char* const kKeyRefusal = "Vui lòng nhập API key ở góc trên trước khi tạo ảnh.";
const char* const kPromptRefusal = "Vui lòng nhập mô tả ảnh (Prompt).";
const char* const kEditRefusal = "Chế độ Chỉnh sửa ảnh yêu cầu chọn hoặc tải lên 1 ảnh mẫu.";
const char* const kGen = "/v1/images/generations";
const char* const kEdit = "/v1/images/edits";

// Builds the body a generation is expected to post. The order of the pairs is part of the
// expectation: json keeps members as inserted, and FormTable compares the written text, so moving
// "n" after "size" here would fail the rows that send something.
json body(json model, json prompt, json size) {
  return json{{"model", model}, {"prompt", prompt}, {"n", 1}, {"size", size}, {"stream", false}};
}
// An edit is a generation's body with "image" appended as the last member, which is where the
// program has to put it for the texts to match.
json edit_body(json model, json prompt, json size, json image) {
  json b = body(model, prompt, size);
  b["image"] = image;
  return b;
}

// ---- the form: exact body or exact refusal ---------------------------------------------

struct FormCase {
  const char* name;
  json form;
  const char* path;  // nullptr: refused with `error`
  json sent;         // the body, in key order
  // Rows that send something leave this out. A row with a null path must set it, because the test
  // builds the expected answer from it.
  const char* error = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormCase. Failure messages then show the row's name instead of a dump of the struct's bytes.
void PrintTo(const FormCase& c, std::ostream* os) {
  *os << c.name;
}

// The fixture already is a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class FormTable : public ImageJobsTest, public ::testing::WithParamInterface<FormCase> {};

// Ends in a word with a multi-byte letter after 400 plain ones, so a prompt cut short anywhere in
// the request, the entry or the settings no longer equals it.
const std::string kLongPrompt = std::string(400, 'x') + " cuối";
const std::string kDataUri = "data:image/jpeg;base64,/9j/AAAA";

// The rows fix how form values are read. An empty string, null, 0 and false count as unset and get
// the default, while a string of blanks counts as set and is trimmed: model "" sends
// "req/gpt-image-2", but size "   " sends "". A reference may be a map with a url, plain text, or
// a number taken as its text. Empty text, an empty map, false and a map without url count as no
// reference.
std::vector<FormCase> form_cases() {
  using F = ImageJobsTest;
  // F::form(...) overrides single values of a complete form, so a row names just what differs.
  // Rows starting from a bare json object test keys that are absent altogether. The refusal rows
  // with two faults at once pin the order of the checks: key, then prompt, then reference.
  return {
      {"generation", F::form(), kGen, body("req/gpt-image-2", "Một chú mèo", "1024x1024")},
      {"values trimmed, prompt whole",
       F::form(
           {{"model", "  req/x  "}, {"prompt", " " + kLongPrompt + "\n"}, {"size", " 512x512 "}}),
       kGen, body("req/x", kLongPrompt, "512x512")},
      {"defaults for absent keys", json{{"prompt", "p"}}, kGen,
       body("req/gpt-image-2", "p", "1024x1024")},
      {"defaults for unset values", F::form({{"model", ""}, {"size", nullptr}, {"prompt", "p"}}),
       kGen, body("req/gpt-image-2", "p", "1024x1024")},
      {"size 0 and model false", F::form({{"model", false}, {"size", 0}}), kGen,
       body("req/gpt-image-2", "Một chú mèo", "1024x1024")},
      {"blank size is sent empty", F::form({{"size", "   "}}), kGen,
       body("req/gpt-image-2", "Một chú mèo", "")},
      {"unknown model and size go as they are", F::form({{"model", "x/y"}, {"size", "7x9"}}), kGen,
       body("x/y", "Một chú mèo", "7x9")},
      {"edit mode in other letters is a generation",
       F::form({{"mode", "Image_To_Image"}, {"reference_image", {{"url", "https://a/b.png"}}}}),
       kGen, body("req/gpt-image-2", "Một chú mèo", "1024x1024")},
      {"null mode is a generation", F::form({{"mode", nullptr}}), kGen,
       body("req/gpt-image-2", "Một chú mèo", "1024x1024")},
      {"edit from a map's url",
       F::form({{"mode", "image_to_image"},
                {"reference_image", {{"name", "b.png"}, {"url", "https://a/b.png"}}}}),
       kEdit, edit_body("req/gpt-image-2", "Một chú mèo", "1024x1024", "https://a/b.png")},
      {"edit from the same address as text",
       F::form({{"mode", "image_to_image"}, {"reference_image", "https://a/b.png"}}), kEdit,
       edit_body("req/gpt-image-2", "Một chú mèo", "1024x1024", "https://a/b.png")},
      {"edit from a picked file",
       F::form({{"mode", "image_to_image"},
                {"reference_image", {{"name", "a.jpg"}, {"url", kDataUri}, {"is_file", true}}}}),
       kEdit, edit_body("req/gpt-image-2", "Một chú mèo", "1024x1024", kDataUri)},
      {"edit from a number as its text",
       F::form({{"mode", "image_to_image"}, {"reference_image", 5}}), kEdit,
       edit_body("req/gpt-image-2", "Một chú mèo", "1024x1024", "5")},
      {"a generation sends no reference",
       F::form({{"reference_image", {{"url", "https://a/b.png"}}}}), kGen,
       body("req/gpt-image-2", "Một chú mèo", "1024x1024")},

      // Refusals, in the order they are checked.
      {"no key before no prompt", json{{"api_key", ""}, {"prompt", ""}}, nullptr, nullptr,
       kKeyRefusal},
      {"blank key", F::form({{"api_key", "   "}}), nullptr, nullptr, kKeyRefusal},
      {"no prompt", F::form({{"prompt", nullptr}}), nullptr, nullptr, kPromptRefusal},
      {"blank prompt before no reference",
       F::form({{"prompt", " \n "}, {"mode", "image_to_image"}}), nullptr, nullptr, kPromptRefusal},
      {"edit without reference", F::form({{"mode", "image_to_image"}}), nullptr, nullptr,
       kEditRefusal},
      {"edit with empty text", F::form({{"mode", "image_to_image"}, {"reference_image", ""}}),
       nullptr, nullptr, kEditRefusal},
      {"edit with empty map",
       F::form({{"mode", "image_to_image"}, {"reference_image", json::object()}}), nullptr, nullptr,
       kEditRefusal},
      {"edit with false", F::form({{"mode", "image_to_image"}, {"reference_image", false}}),
       nullptr, nullptr, kEditRefusal},
      {"edit with a map without url",
       F::form({{"mode", "image_to_image"}, {"reference_image", {{"name", "b.png"}}}}), nullptr,
       nullptr, kEditRefusal},
  };
}

TEST_P(FormTable, SendsTheBodyOrRefuses) {
  const FormCase& c = GetParam();
  // Taken before the submission, because a refusal has to leave the settings file byte for byte as
  // it was, and comparing parsed values would miss a rewrite.
  const std::string cfg_before = read_text(cfg_path());
  json answer = submit_and_wait(c.form);
  // A refusal is complete in the submission's answer: no request, no settings written and no log
  // line, so nothing further down applies to such a row.
  if (!c.path) {
    EXPECT_EQ(answer, json({{"ok", false}, {"error", c.error}}));
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(read_text(cfg_path()), cfg_before) << "a refusal saves nothing";
    EXPECT_TRUE(lines().empty());
    return;
  }
  EXPECT_EQ(answer, json({{"ok", true}}));
  auto sent = svc.requests("POST", c.path);
  ASSERT_EQ(sent.size(), 1u);
  // Adds up both endpoints, so a job that posted to the right path and also to the other one is
  // caught.
  EXPECT_EQ(svc.count("POST", kGen) + svc.count("POST", kEdit), 1u);
  // Compared as written text, which makes the order of the members count as well as their values.
  EXPECT_EQ(write_json(sent[0].json_body()), write_json(c.sent));
  EXPECT_EQ(sent[0].header("Authorization").value_or(""), "Bearer sk-test");

  // The entry and the settings carry the values as read; the mode exactly as sent.
  json hist = image_hist();
  ASSERT_EQ(hist.size(), 1u) << write_json(lines());
  // The mode is recorded without being normalised. The row with "Image_To_Image" goes out as a
  // generation, yet its entry must still say "Image_To_Image"; a form without the key gets
  // "text_to_image".
  const json* mode = find_member(c.form, "mode");
  EXPECT_EQ(hist[0]["mode"], mode ? *mode : json("text_to_image"));
  EXPECT_EQ(hist[0]["model"], c.sent["model"]);
  EXPECT_EQ(hist[0]["size"], c.sent["size"]);
  EXPECT_EQ(hist[0]["prompt"], c.sent["prompt"]);
  json cfg = file_json(cfg_path());
  EXPECT_EQ(cfg["image_model"], c.sent["model"]);
  EXPECT_EQ(cfg["image_prompt"], c.sent["prompt"]);
  EXPECT_EQ(cfg["image_size"], c.sent["size"]);
  EXPECT_EQ(cfg["active_tab"], "image");
}

INSTANTIATE_TEST_SUITE_P(Forms, FormTable, ::testing::ValuesIn(form_cases()));

// The three submissions build on each other through b->api_key. An absent key leaves the one in
// memory in use, an empty one overwrites it, and a typed one is trimmed and replaces it.
TEST_F(ImageJobsTest, KeyAbsentKeepsTheKeyEmptyClearsIt) {
  json f = form();
  f.erase("api_key");
  b->api_key.set("sk-kept");
  EXPECT_EQ(submit_and_wait(f), json({{"ok", true}}));
  ASSERT_EQ(svc.requests("POST", kGen).size(), 1u);
  EXPECT_EQ(svc.requests("POST", kGen)[0].header("Authorization").value_or(""), "Bearer sk-kept");

  // The key is stored before it is checked: the submission is refused, and the key in memory is
  // nevertheless cleared.
  EXPECT_EQ(submit_and_wait(form({{"api_key", ""}}))["error"], kKeyRefusal);
  EXPECT_EQ(b->api_key.get(), "");
  // Still the one request from the first submission, so the refused one posted nothing.
  EXPECT_EQ(svc.requests("POST", kGen).size(), 1u);

  EXPECT_EQ(submit_and_wait(form({{"api_key", "  sk-new \t"}}))["ok"], true);
  EXPECT_EQ(b->api_key.get(), "sk-new");
}

// The page waits for the submission's answer: a credential store that does not answer (a
// keyring waiting for its password) or refuses must not hold it up. The job goes out with
// the key in memory; the store gets the key once it answers.
struct KeyStoreCase {
  const char* name;
  bool refusing;
  // What the store holds once the job is over; nullopt means that no key got in.
  std::optional<std::string> key_in_store;
  bool warned;
};

class SubmitWithKeyStore : public ImageJobsTest,
                           public ::testing::WithParamInterface<KeyStoreCase> {};

// Holds the credential store shut, submits, and checks that both the answer and the request come
// while it is still shut. After the release it checks what reached the store and whether the log
// warned.
TEST_P(SubmitWithKeyStore, AnswersAndSendsTheJob) {
  const KeyStoreCase& c = GetParam();
  const std::string warning =
      "warn: Không dùng được kho mật khẩu của hệ thống: API key chỉ được giữ trong lần chạy này.";
  // With a 400 the job ends without a picture to save, which leaves the key's path as the thing
  // under test.
  svc.script("POST", kGen, {FakeReply::error(400, "no")});
  secrets->set_refusing(c.refusing);
  secrets->hold();
  // Runs on its own thread because a faulty submission would block on the held store, and this
  // thread has to stay free to release it.
  auto answer = std::async(std::launch::async, [&] {
    return b->submit_image_gen(form({{"api_key", "sk-typed-now"}}));
  });
  const bool answered = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Evaluated before the release, so a request seen here cannot have waited for the store. When no
  // answer came, the second wait is skipped.
  const bool posted = answered && svc.wait_for("POST", kGen, 1);
  // Must come before the first ASSERT. A future from std::async waits for its task in its
  // destructor, so returning early with the store still held could hang the test instead of
  // failing it.
  secrets->release();
  ASSERT_TRUE(answered) << "the image submission waited for the credential store";
  EXPECT_EQ(answer.get(), json({{"ok", true}}));
  ASSERT_TRUE(posted);
  EXPECT_EQ(svc.requests("POST", kGen).back().header("Authorization").value_or(""),
            "Bearer sk-typed-now");
  // The store gets the key and the warning is logged independently of the answer, so both are read
  // after the backend has gone quiet.
  ASSERT_TRUE(quiet());
  EXPECT_EQ(secrets->peek(SECRET_API_KEY), c.key_in_store);
  const auto got = lines();
  // Counting instead of searching also catches a warning that is logged twice.
  EXPECT_EQ(std::count(got.begin(), got.end(), warning), c.warned ? 1 : 0);
}

// GoogleTest accepts letters, digits and underscores in test names, so the names of these rows
// must keep to them.
INSTANTIATE_TEST_SUITE_P(Stores, SubmitWithKeyStore,
                         ::testing::Values(KeyStoreCase{"slow", false, "sk-typed-now", false},
                                           KeyStoreCase{"slow_then_refusing", true, std::nullopt,
                                                        true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ImageJobsTest, SettingsGetTheFourKeysInOrder) {
  write_cfg({{"out_dir", out().string()}, {"model", "v"}, {"other", 1}});
  // The fixture's backend existed before this settings file was written, so a new one is made to
  // start from it.
  b = make_backend();
  submit_and_wait(form({{"prompt", "Phố cổ"}, {"size", "512x512"}}));
  json cfg = file_json(cfg_path());
  std::vector<std::string> keys = keys_of(cfg);
  auto at = std::find(keys.begin(), keys.end(), "image_model");
  ASSERT_NE(at, keys.end());
  // Compares a slice of four neighbouring keys: they must stand together in this order, wherever
  // in the file the group begins.
  EXPECT_EQ(std::vector<std::string>(at, at + 4),
            (std::vector<std::string>{"image_model", "image_prompt", "image_size", "active_tab"}));
  // A key the image form knows nothing about has to survive the rewrite of the settings.
  EXPECT_EQ(cfg["other"], 1);
  EXPECT_EQ(cfg["image_prompt"], "Phố cổ");
}

// ---- answers ---------------------------------------------------------------------------

const std::string kPng = fake::fake_picture(PictureKind::Png);

struct AnswerCase {
  const char* name;
  // A function rather than a finished reply, because some rows need the address of the running
  // service, which does not exist yet when the table is built.
  std::function<FakeReply(fake::FakeService&)> reply;
  std::vector<std::string> lines;  // after the sending line; a trailing "*" matches any rest
  std::string saved;               // the bytes saved, "" when nothing is
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

// Each row pairs a reply with the log lines and the saved bytes it must lead to. Absent, null and
// empty "data" share one line, and a picture that cannot be had from its element has another.
// Broken Base64, a failed connection and an unreadable answer fall under the general error line.
std::vector<AnswerCase> answer_cases() {
  // The replies run long after this function has returned, so they capture gif and b64 by value;
  // kPng has static lifetime and needs no capture.
  const std::string gif = fake::fake_picture(PictureKind::Gif);
  const std::string b64 = base64_encode(kPng);
  auto with_b64 = [](std::string text) {
    return [text](fake::FakeService&) { return fake::image_reply({{"b64_json", text}}); };
  };
  // The broken texts differ from valid Base64 in one respect at a time. Replacing a letter by "-"
  // or "_" keeps the length right and spoils just the alphabet. "iVBORw0KGgo" has 11 characters
  // where 12 are needed, and "iVBORw0KGg===" has 13.
  const std::vector<std::string> bad_b64 = {"error: Lỗi tạo ảnh: Base64 không hợp lệ*"};
  const std::vector<std::string> no_bytes = {"error: Không giải mã được dữ liệu ảnh từ API."};
  const std::vector<std::string> no_data = {"error: Máy chủ không trả về ảnh nào."};
  return {
      {"b64_json",
       [&](auto&) { return fake::image_reply(fake::b64_element(kPng)); },
       {"success: ✅ Đã tạo ảnh thành công (27.2 KB): " + kBaseId + ".png"},
       kPng},
      {"b64_json wins over url",
       [gif](fake::FakeService& s) {
         // The two fields carry different pictures, PNG bytes inline and a GIF behind the url, so
         // the saved bytes tell which one was used.
         json e = fake::b64_element(kPng);
         e["url"] = fake::serve_picture(s, gif);
         return fake::image_reply(e);
       },
       {"success: *"},
       kPng},
      {"empty b64_json falls back to b64Json",
       [b64](auto&) {
         // An empty field has to count as absent. Taken at its word, it would decode to zero bytes
         // and hide the good data in the second field.
         return fake::image_reply({{"b64_json", ""}, {"b64Json", b64}});
       },
       {"success: *"},
       kPng},
      {"url fetched",
       [gif](fake::FakeService& s) {
         return fake::image_reply({{"url", fake::serve_picture(s, gif)}});
       },
       {"success: ✅ Đã tạo ảnh thành công (0.0 KB): " + kBaseId + ".png"},
       gif},
      {"url that is not there",
       [](fake::FakeService& s) {
         // The service is reachable but has no such picture, which ends in the line about
         // undecodable data. The row with an address nobody answers fails to connect and ends in
         // the general error line instead.
         return fake::image_reply({{"url", s.url() + "/files/images/nope"}});
       },
       no_bytes, ""},
      {"file address never read",
       [](auto&) {
         // The picture's address comes from the service's answer, so a scheme that would read the
         // user's own disk must yield no bytes.
         return fake::image_reply({{"url", "file:///etc/hostname"}});
       },
       no_bytes, ""},
      {"url nobody answers",
       [](auto&) {
         return fake::image_reply({{"url", "http://127.0.0.1:1/p.png"}});
       },
       {"error: Lỗi tạo ảnh: *"},
       ""},
      {"neither Base64 nor url",
       [](auto&) {
         return fake::image_reply({{"revised_prompt", "x"}});
       },
       no_bytes, ""},
      {"empty data",
       [](auto&) {
         return FakeReply::json(200, {{"data", json::array()}});
       },
       no_data, ""},
      {"no data",
       [](auto&) {
         return FakeReply::json(200, {{"created", 1}});
       },
       no_data, ""},
      {"data null",
       [](auto&) {
         return FakeReply::json(200, {{"data", nullptr}});
       },
       no_data, ""},
      {"a list is no answer",
       [](auto&) {
         return FakeReply::json(200, json::array({1, "x"}));
       },
       {"error: Lỗi tạo ảnh: phản hồi không phải object JSON: [1, \"x\"]"},
       ""},
      {"not JSON",
       [](auto&) { return FakeReply::text(200, "<html>oops</html>", "text/html"); },
       {"error: Lỗi tạo ảnh: phản hồi không phải JSON (HTTP 200): <html>oops</html>"},
       ""},
      {"picture bytes quoted as text",
       [](auto&) { return FakeReply::text(200, "\x89PNG\r\n\x1a\n", "image/png"); },
       {"error: Lỗi tạo ảnh: phản hồi không phải JSON (HTTP 200): \uFFFDPNG\\r\\n\\x1a\\n"},
       ""},
      {"empty answer quotes nothing",
       [](auto&) { return FakeReply::text(200, ""); },
       {"error: Lỗi tạo ảnh: phản hồi không phải JSON (HTTP 200)"},
       ""},
      {"empty refusal quotes nothing",
       [](auto&) { return FakeReply::text(500, ""); },
       {"error: Lỗi tạo ảnh HTTP 500"},
       ""},
      {"data not a list",
       [](auto&) {
         return FakeReply::json(200, {{"data", {{"a", 1}}}});
       },
       {"error: Lỗi tạo ảnh: *"},
       ""},
      {"line break in Base64", with_b64(b64.substr(0, 8) + "\n" + b64.substr(8)), bad_b64, ""},
      {"URL-safe minus", with_b64("-" + b64.substr(1)), bad_b64, ""},
      {"URL-safe underscore", with_b64(b64.substr(0, 4) + "_" + b64.substr(5)), bad_b64, ""},
      {"missing padding", with_b64("iVBORw0KGgo"), bad_b64, ""},
      {"padding in the middle", with_b64("iVBO=w0KGgo="), bad_b64, ""},
      {"too much padding", with_b64("iVBORw0KGg==="), bad_b64, ""},
      {"400",
       [](auto&) { return FakeReply::error(400, "Kích thước không hợp lệ", "invalid_size"); },
       {"error: Lỗi tạo ảnh HTTP 400: Kích thước không hợp lệ | code=invalid_size"},
       ""},
      {"503 text",
       [](auto&) { return FakeReply::text(503, "busy"); },
       {"error: Lỗi tạo ảnh HTTP 503: busy"},
       ""},
      {"no answer in time",
       [](auto&) {
         FakeReply r = fake::image_reply(fake::b64_element(kPng));
         // Longer than the 400 ms read timeout the test sets, by a margin of 1100 ms, so the job
         // gives up well before the reply is sent.
         r.delay = Millis(1500);
         return r;
       },
       {"error: Lỗi tạo ảnh: *"},
       ""},
  };
}

// A pattern ending in "*" is cut by that one character and must then match from position 0:
// "success: *" accepts whatever begins with "success: ". Without the star the whole line must be
// equal, and an empty pattern matches just an empty line.
bool line_matches(const std::string& got, const std::string& want) {
  if (!want.empty() && want.back() == '*')
    return got.rfind(want.substr(0, want.size() - 1), 0) == 0;
  return got == want;
}

class AnswerTable : public ImageJobsTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTable, SavesOnlyWhatTheAnswerCarries) {
  const AnswerCase& c = GetParam();
  // Shortened before the submission, so that the row with the delayed reply times out quickly.
  b->durations().image_read_timeout = Millis(400);
  svc.script("POST", kGen, {c.reply(svc)});
  // True for failing rows as well: the answer says that the job was accepted, and its outcome
  // shows up later in the log.
  EXPECT_EQ(submit_and_wait(form())["ok"], true);

  std::vector<std::string> got = lines();
  // One more than the row lists, for the sending line that comes first. It is an ASSERT because
  // the loop below indexes got by the row's count.
  ASSERT_EQ(got.size(), c.lines.size() + 1) << write_json(got);
  EXPECT_EQ(got[0], "info: Đang gửi yêu cầu tạo ảnh (GPT Image 2, 1024x1024)...");
  for (std::size_t i = 0; i < c.lines.size(); ++i)
    EXPECT_TRUE(line_matches(got[i + 1], c.lines[i])) << got[i + 1];
  // Checked for failed jobs too. The API key belongs to the service, while a picture's address may
  // point to another host.
  EXPECT_EQ(fake::picture_fetches(svc, true), 0u) << "a picture fetched with the key";

  if (c.saved.empty()) {
    // A failed job must leave no trace: no entry in memory, no file in the output folder, not even
    // a temporary one, and no history file.
    EXPECT_TRUE(image_hist().empty());
    EXPECT_TRUE(out_names().empty()) << write_json(json(out_names()));
    EXPECT_FALSE(fs::exists(image_hist_path()));
    // The page hears of the failure in the words of its log line.
    ASSERT_EQ(got.back().rfind("error: ", 0), 0u) << got.back();
    EXPECT_EQ(win.scripts(),
              std::vector<std::string>{
                  "window.onJobFailed && window.onJobFailed(" +
                  write_json(json(got.back().substr(7)), JsonStyle::CompactAscii) + ")"});
    // No picture was made, so there is no reason to ask for the balance again.
    EXPECT_EQ(probe->fetch_wallet_calls.load(), 0);
    return;
  }
  json hist = image_hist();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(read_text(hist[0]["file_path"].get<std::string>()), c.saved);
  // The picture is the sole name in the folder, so the temporary file it was written to is gone.
  EXPECT_EQ(out_names(), std::set<std::string>{hist[0]["file_name"].get<std::string>()});
  EXPECT_EQ(probe->fetch_wallet_quiet_calls.load(), 1);
  EXPECT_EQ(probe->fetch_wallet_calls.load(), 1);
  for (const std::string& script : win.scripts())
    EXPECT_EQ(script.find("onJobFailed"), std::string::npos) << script;
}

INSTANTIATE_TEST_SUITE_P(Answers, AnswerTable, ::testing::ValuesIn(answer_cases()));

// A redirect of a generation or an edit is never followed: each hop would be another
// paid picture, and another host's answer would be saved as ours.
TEST_F(ImageJobsTest, RedirectOfTheJobIsItsErrorLineAndNothingMore) {
  const json edit = form({{"mode", "image_to_image"}, {"reference_image", {{"url", kDataUri}}}});
  for (const auto& [path, f] : {std::pair{kGen, form()}, std::pair{kEdit, edit}}) {
    // These two statuses ask the client to repeat the same POST with its body, so a client that
    // follows redirects would really order a second picture.
    for (int status : {307, 308}) {
      SCOPED_TRACE(std::string(path) + " " + std::to_string(status));
      // The target would answer with a good picture, so a redirect that was followed shows up both
      // as a request here and as a saved file.
      fake::FakeService other;
      other.answer("POST", path,
                   fake::image_reply(fake::b64_element(fake::fake_picture(PictureKind::Png))));
      // Each round counts from zero. Without clearing the requests and the log, the expected two
      // lines and one request would hold in the first round alone.
      svc.clear_log();
      {
        // The backend's threads use logs as well, so it is changed under the backend's lock.
        std::lock_guard<std::mutex> g(b->_lock);
        b->logs.clear();
      }
      svc.script("POST", path, {FakeReply::redirect(status, other.url() + path)});
      EXPECT_EQ(submit_and_wait(f)["ok"], true);
      std::vector<std::string> got = lines();
      ASSERT_EQ(got.size(), 2u) << write_json(got);
      // The redirect's body is empty, so nothing is quoted.
      EXPECT_EQ(got[1], "error: Lỗi tạo ảnh HTTP " + std::to_string(status));
      EXPECT_EQ(svc.count("POST", path), 1u);
      EXPECT_TRUE(other.requests().empty());
      EXPECT_TRUE(image_hist().empty());
      EXPECT_TRUE(out_names().empty());
    }
  }
}

// A line break inside a header's value would end that header and begin another one. The submission
// is accepted, but the job must fail before it posts anything.
TEST_F(ImageJobsTest, KeyWithALineBreakIsNeverSent) {
  // Put straight into memory, past the form; the form then leaves the key out so that this one is
  // used.
  b->api_key.set("sk-1\r\nX-Evil: yes");
  json f = form();
  f.erase("api_key");
  EXPECT_EQ(submit_and_wait(f)["ok"], true);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u) << write_json(got);
  EXPECT_EQ(got[1].rfind("error: Lỗi tạo ảnh: ", 0), 0u) << got[1];
  EXPECT_EQ(svc.count("POST", kGen), 0u);
}

TEST_F(ImageJobsTest, UrlIsFetchedWithoutTheKeyAndOnlyOnce) {
  const std::string jpeg = fake::fake_picture(PictureKind::Jpeg, 3000);
  svc.script("POST", kGen, {fake::image_reply({{"url", fake::serve_picture(svc, jpeg)}})});
  submit_and_wait(form());
  EXPECT_EQ(fake::picture_fetches(svc), 1u);
  EXPECT_EQ(fake::picture_fetches(svc, true), 0u);
  // The extension follows the fetched bytes.
  EXPECT_EQ(read_text(out() / (kBaseId + ".jpg")), jpeg);
}

TEST_F(ImageJobsTest, LabelComesFromTheCatalogueElseTheModelId) {
  submit_and_wait(form({{"model", "someone/else"}, {"size", " "}}));
  // The size " " is trimmed to an empty string, which leaves the gap after the comma. The default
  // model is listed, so its line shows "GPT Image 2" instead of the id.
  EXPECT_EQ(lines().at(0), "info: Đang gửi yêu cầu tạo ảnh (someone/else, )...");
}

// ---- the saved picture -----------------------------------------------------------------

struct SavedCase {
  PictureKind kind;
  std::size_t size;
  const char* ext;
  // Bytes divided by 1024 and rounded to one decimal. 256 bytes are 0.25 and give 0.2, 768 are
  // 0.75 and give 0.8, so exact halves go to the even digit. 1075 bytes are about 1.0498 and still
  // give 1.0.
  double kb;
  // Kept apart from the number because the spelling matters too: a whole value must appear as
  // "1.0", not "1", in both the log line and the entry.
  const char* kb_text;
};

class SavedTable : public ImageJobsTest, public ::testing::WithParamInterface<SavedCase> {};

TEST_P(SavedTable, EntryFileAndPush) {
  const SavedCase& c = GetParam();
  const std::string bytes = fake::fake_picture(c.kind, c.size);
  svc.script("POST", kGen, {fake::image_reply(fake::b64_element(bytes))});
  submit_and_wait(form({{"prompt", "Hoàng hôn"}}));

  const std::string name = kBaseId + c.ext;
  const std::string path = (out() / name).string();
  EXPECT_EQ(read_text(path), bytes);
  EXPECT_EQ(lines().back(),
            std::string("success: ✅ Đã tạo ảnh thành công (") + c.kb_text + " KB): " + name);

  json hist = image_hist();
  ASSERT_EQ(hist.size(), 1u);
  const json& e = hist[0];
  // The order of the keys is checked because the history file is compared as text further down.
  EXPECT_EQ(keys_of(e),
            (std::vector<std::string>{"id", "type", "model", "size", "mode", "prompt", "file_path",
                                      "file_name", "file_size_kb", "time", "image_url"}));
  EXPECT_EQ(e["id"], kBaseId);
  EXPECT_EQ(e["type"], "image");
  EXPECT_EQ(e["file_path"], path);
  EXPECT_EQ(e["file_name"], name);
  EXPECT_EQ(e["file_size_kb"].get<double>(), c.kb);
  EXPECT_EQ(write_json(e["file_size_kb"]), c.kb_text);
  EXPECT_EQ(e["time"], kEntryTime);
  // The whole path travels as one query value, so it has to be percent-encoded.
  EXPECT_EQ(e["image_url"], "http://127.0.0.1:4321/image?file=" + percent_encode(path, true));

  EXPECT_EQ(read_text(image_hist_path()), write_json(hist, JsonStyle::File));
  const std::string pushed = win.scripts().at(0);
  EXPECT_EQ(pushed, "window.onImageCompleted && window.onImageCompleted(" +
                        write_json(e, JsonStyle::CompactAscii) + ")");
  EXPECT_NE(pushed.find("Ho\\u00e0ng h\\u00f4n"), std::string::npos) << pushed;
  EXPECT_EQ(win.scripts().size(), 1u);
  EXPECT_EQ(probe->fetch_wallet_quiet_calls.load(), 1);
}

// ".png" is also the fallback: a RIFF file that is not WebP and a GIF both get it, while their
// bytes are saved unchanged.
INSTANTIATE_TEST_SUITE_P(Pictures, SavedTable,
                         ::testing::Values(SavedCase{PictureKind::Png, 256, ".png", 0.2, "0.2"},
                                           SavedCase{PictureKind::Jpeg, 768, ".jpg", 0.8, "0.8"},
                                           SavedCase{PictureKind::Webp, 1075, ".webp", 1.0, "1.0"},
                                           SavedCase{PictureKind::RiffNotWebp, 2048, ".png", 2.0,
                                                     "2.0"},
                                           SavedCase{PictureKind::Gif, 0, ".png", 0.0, "0.0"}));

TEST_F(ImageJobsTest, NoWindowNoPushButTheJobCounts) {
  // Without a window there is nobody to push to, but the paid picture must still be saved and
  // listed.
  b->window = nullptr;
  submit_and_wait(form());
  EXPECT_TRUE(win.scripts().empty());
  EXPECT_EQ(image_hist().size(), 1u);
}

TEST_F(ImageJobsTest, NewEntriesGoFirstAndTheGalleryListsThem) {
  submit_and_wait(form({{"prompt", "một"}}));
  // The id is made from the picture's time to the second. A step of 61 seconds changes both minute
  // and second, from 092653 to 092754, so the second picture needs no suffix.
  picture_time = fixed_picture_time() + 61;
  submit_and_wait(form({{"prompt", "hai"}}));
  json hist = image_hist();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0]["prompt"], "hai");
  EXPECT_EQ(hist[0]["id"], "vemto_img_20260314_092754");
  json listed = b->_enrich_image_hist();
  ASSERT_EQ(listed.size(), 2u) << write_json(listed);
  EXPECT_EQ(listed[0]["has_file"], true);
}

// ---- names never collide ---------------------------------------------------------------

struct TwinCase {
  const char* name;
  PictureKind first, second;
};

void PrintTo(const TwinCase& c, std::ostream* os) {
  *os << c.name;
}

class TwinTable : public ImageJobsTest, public ::testing::WithParamInterface<TwinCase> {};

// Both requests are held until both arrived, so the two workers save in the same second
// and at nearly the same moment.
TEST_P(TwinTable, TwoPicturesOfOneSecondAreBothKept) {
  const TwinCase& c = GetParam();
  // The sizes differ, so even two pictures of the same kind have different bytes and a swap or an
  // overwrite is noticed.
  std::map<std::string, std::string> bytes = {{"A", fake::fake_picture(c.first, 900)},
                                              {"B", fake::fake_picture(c.second, 1300)}};
  svc.route("POST", kGen, [&](const fake::FakeRequest& req) {
    // Works as a barrier: the first request gets its reply once the second has arrived. This needs
    // the two jobs to run at the same time, which is why neither submission below waits for its
    // job.
    svc.wait_for("POST", kGen, 2);
    return fake::image_reply(fake::b64_element(bytes.at(req.json_body()["prompt"])));
  });
  EXPECT_EQ(b->submit_image_gen(form({{"prompt", "A"}}))["ok"], true);
  EXPECT_EQ(b->submit_image_gen(form({{"prompt", "B"}}))["ok"], true);
  ASSERT_TRUE(quiet());

  json hist = image_hist();
  ASSERT_EQ(hist.size(), 2u) << write_json(lines());
  std::set<std::string> ids;
  for (const auto& e : hist) {
    ids.insert(e["id"].get<std::string>());
    // Which worker finishes first is open, so an entry is matched to its picture by the prompt and
    // not by its position.
    EXPECT_EQ(read_text(e["file_path"].get<std::string>()), bytes.at(e["prompt"]));
    EXPECT_EQ(e["file_name"].get<std::string>().rfind(e["id"].get<std::string>(), 0), 0u);
  }
  // One job gets the plain id and the other the first suffix, "_2". The extension does not make a
  // name free: a PNG and a JPEG of the same second also need different ids.
  EXPECT_EQ(ids, (std::set<std::string>{kBaseId, kBaseId + "_2"}));
  EXPECT_EQ(out_names().size(), 2u);
  // The file must hold both entries too, or one worker's save has overwritten the other's.
  EXPECT_EQ(file_json(image_hist_path()).size(), 2u);
  EXPECT_EQ(probe->fetch_wallet_quiet_calls.load(), 2) << "one refresh per picture";
}

INSTANTIATE_TEST_SUITE_P(
    Twins, TwinTable,
    ::testing::Values(TwinCase{"same kind", PictureKind::Png, PictureKind::Png},
                      TwinCase{"other kinds", PictureKind::Png, PictureKind::Jpeg}),
    [](const auto& info) {
      // The rows' own names contain a space, which GoogleTest does not allow in a test name, so
      // they are named by whether the kinds agree.
      return std::string(info.param.first == info.param.second ? "SameKind" : "OtherKinds");
    });

TEST_F(ImageJobsTest, AnEarlierFileOrEntryOfThatIdIsNeverReplaced) {
  // An entry of that id whose file is gone, and a picture of the next id that no entry
  // claims (saved under another extension).
  const json earlier = {{"id", kBaseId}, {"type", "image"}, {"file_path", "/nowhere/x.png"}};
  // The plain id is taken by this entry though its file does not exist, and "_2" by the file
  // written next though no entry has it. The new picture therefore has to end up as "_3".
  b->image_hist.change([&](json& list) { list = json::array({earlier}); });
  write_text(out() / (kBaseId + "_2.jpg"), "earlier picture");

  submit_and_wait(form());
  json hist = image_hist();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0]["id"], kBaseId + "_3");
  EXPECT_EQ(hist[1], earlier);
  EXPECT_EQ(read_text(out() / (kBaseId + "_2.jpg")), "earlier picture");
  EXPECT_EQ(read_text(out() / (kBaseId + "_3.png")), kPng);
}

// ---- writes that fail ------------------------------------------------------------------

// The process may write files of at most `limit` bytes while it lives; a write past
// that fails with EFBIG instead of killing the process.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, since the default action of SIGXFSZ ends the
  // process. Just the soft limit is lowered; the hard one stays, so the destructor can raise it
  // again without special rights.
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_ = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  // Undoes the steps in reverse: the limit is back up before the signal can kill again. The limit
  // holds for the whole process, so it should live no longer than the job under test.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_;
};

TEST_F(ImageJobsTest, AWriteThatFailsHalfWayLeavesNothing) {
  // More than twice the 8192 bytes allowed below, so the write breaks off after part of the
  // picture is on disk.
  const std::string big = fake::fake_picture(PictureKind::Png, 20000);
  FakeReply r = fake::image_reply(fake::b64_element(big));
  // Keeps the job waiting for its answer until the limit is in force, so the limit hits the
  // picture and not the settings.
  r.delay = Millis(300);
  svc.script("POST", kGen, {r});
  EXPECT_EQ(b->submit_image_gen(form())["ok"], true);  // the settings are written before
  {
    FileSizeLimit limit(8192);
    ASSERT_TRUE(quiet());
  }
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 2u) << write_json(got);
  EXPECT_TRUE(line_matches(got[1], "error: Lỗi tạo ảnh: *")) << got[1];
  // The half-written file must be removed, not just left without an entry.
  EXPECT_TRUE(out_names().empty()) << write_json(json(out_names()));
  EXPECT_TRUE(image_hist().empty());
  // The failure is pushed to the page; no picture is announced.
  for (const std::string& script : win.scripts())
    EXPECT_EQ(script.find("onImageCompleted"), std::string::npos) << script;
}

TEST_F(ImageJobsTest, AFolderRemovedUnderTheJobLeavesNothing) {
  FakeReply r = fake::image_reply(fake::b64_element(kPng));
  // Gives the test time to remove the folder after the job was accepted and before it has a
  // picture to write.
  r.delay = Millis(300);
  svc.script("POST", kGen, {r});
  EXPECT_EQ(b->submit_image_gen(form())["ok"], true);
  fs::remove_all(out());
  ASSERT_TRUE(quiet());
  EXPECT_TRUE(line_matches(lines().back(), "error: Lỗi tạo ảnh: *")) << lines().back();
  // The job must not create the folder again to save into it.
  EXPECT_FALSE(fs::exists(out()));
  EXPECT_TRUE(image_hist().empty());
}

// ---- deleting entries ------------------------------------------------------------------

class DeleteTest : public ImageJobsTest {
 public:
  // The base set-up comes first because it provides the folder and the backend used here. Two
  // entries share an id but have different files, which shows which of them a deletion picks; the
  // third has no file at all.
  void SetUp() override {
    ImageJobsTest::SetUp();
    write_text(out() / "a.png", kPng);
    write_text(out() / "b.png", kPng);
    json hist = json::array({{{"id", "same"},
                              {"type", "image"},
                              {"file_path", (out() / "a.png").string()},
                              {"file_name", "a.png"}},
                             {{"id", "same"},
                              {"type", "image"},
                              {"file_path", (out() / "b.png").string()},
                              {"file_name", "b.png"}},
                             {{"id", "other"}, {"type", "image"}, {"file_path", ""}}});
    b->image_hist.change([&](json& list) { list = hist; });
  }
};

TEST_F(DeleteTest, TheFirstOfTwoEntriesWithOneIdGoes) {
  json answer = call("delete_image_item", {"same"});
  EXPECT_EQ(answer["ok"], true);
  json hist = image_hist();
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0]["file_name"], "b.png");
  // The shortened list is written to disk as well as kept in memory.
  EXPECT_EQ(file_json(image_hist_path()), hist);
  EXPECT_TRUE(fs::exists(out() / "a.png")) << "the file stays unless asked";
  // The answer is the gallery's list: the kept entry, then the now unclaimed picture.
  ASSERT_TRUE(answer["image_history"].is_array());
  EXPECT_EQ(answer["image_history"], b->_enrich_image_hist());
  EXPECT_EQ(answer["image_history"][0]["file_name"], "b.png");
  EXPECT_TRUE(lines().empty());
}

TEST_F(DeleteTest, AnUnknownIdChangesNothing) {
  // Text that is no history at all: if the call saved the list, even unchanged, this text would be
  // gone.
  write_text(image_hist_path(), "kept as it was");
  const json before = image_hist();
  // The second argument asks for the picture's file to be deleted too, which must have no effect
  // when no entry matches.
  json answer = call("delete_image_item", {"missing", true});
  EXPECT_EQ(answer, json({{"ok", true}, {"image_history", b->_enrich_image_hist()}}));
  EXPECT_EQ(image_hist(), before);
  EXPECT_EQ(read_text(image_hist_path()), "kept as it was");
  EXPECT_TRUE(fs::exists(out() / "a.png"));
}

TEST_F(DeleteTest, DeleteFileRemovesThePictureAndSaysSo) {
  const std::string path = (out() / "a.png").string();
  call("delete_image_item", {"same", true});
  EXPECT_FALSE(fs::exists(path));
  // It has the same id as the deleted entry, but its own entry is still listed, so it stays.
  EXPECT_TRUE(fs::exists(out() / "b.png"));
  EXPECT_EQ(lines(), std::vector<std::string>{"info: Đã xóa file ảnh: " + path});
  // An entry without a file deletes nothing and says nothing.
  call("delete_image_item", {"other", true});
  EXPECT_EQ(lines().size(), 1u);
  // Two of the three entries are gone, so the entry without a file was removed although it logged
  // nothing.
  EXPECT_EQ(image_hist().size(), 1u);
}

// ---- the pieces ------------------------------------------------------------------------

TEST(StrictBase64, DecodesTheStandardForm) {
  // "+/8=" covers the two characters the URL-safe form replaces: 62, 63 and 60 give the bits of FB
  // FF. The last row needs an explicit length, since its bytes begin with a zero that would end a
  // C string.
  struct Row {
    std::string in, out;
  } rows[] = {{"", ""},        {"QQ==", "A"},        {"QUI=", "AB"},
              {"QUJD", "ABC"}, {"+/8=", "\xfb\xff"}, {"AAECAw==", std::string("\0\1\2\3", 4)}};
  for (const auto& r : rows) EXPECT_EQ(base64_decode_strict(r.in), r.out) << r.in;
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Dropping 0 to 7 leading bytes gives lengths from 256 down to 249, which covers endings with
  // two, one and no padding characters.
  for (std::size_t n = 0; n < 8; ++n)
    EXPECT_EQ(base64_decode_strict(base64_encode(all.substr(n))), all.substr(n));
}

TEST(StrictBase64, RefusesEverythingElse) {
  // Wrong lengths, misplaced padding, white space, URL-safe letters and a byte outside ASCII.
  // Several are near misses: "QUJD" is valid but "QUJD\n" is not, and "-_8=" is the URL-safe
  // spelling of the accepted "+/8=".
  for (const char* in : {"QQ", "QQ=", "Q===", "====", "QUJD====", "QQ==QUJD", "QU\nJ", "QU J",
                         "QUJ\r", "-_8=", "QUJ-", "QUJ_", "QU=D", "QUJD\n", "QUJ\xc3"})
    EXPECT_THROW(base64_decode_strict(in), std::invalid_argument) << json(in).dump();
}

TEST(PictureKinds, ExtensionByLeadingBytes) {
  // Signatures must be complete to count. Seven of the eight PNG bytes or two bytes of a JPEG are
  // not enough, and such data, like empty data, falls back to ".png".
  struct Row {
    std::string bytes;
    const char* ext;
  } rows[] = {
      {fake::fake_picture(PictureKind::Png), ".png"},
      {fake::fake_picture(PictureKind::Jpeg), ".jpg"},
      {fake::fake_picture(PictureKind::Webp), ".webp"},
      {fake::fake_picture(PictureKind::RiffNotWebp), ".png"},
      {fake::fake_picture(PictureKind::Gif), ".png"},
      {std::string("\x89PNG\r\n\x1a", 7), ".png"},  // short of the signature
      {"\xFF\xD8", ".png"},
      {"RIFF\0\0\0\0WEB", ".png"},
      {"", ".png"},
  };
  // The bytes are binary, so a failure prints their count instead.
  for (const auto& r : rows) EXPECT_STREQ(picture_extension(r.bytes), r.ext) << r.bytes.size();
}

TEST_F(ImageJobsTest, MovingIntoPlaceNeverReplaces) {
  const std::string target = (out() / "x.png").string();
  write_text(target, "first");
  const TempPicture held = write_temp_picture(out().string(), "second");
  // A reference into held, so held has to outlive its uses.
  const std::string& temp = held.path();
  // A taken name is reported by the return value, and both files stay as they were. The temporary
  // file can therefore be tried under another name, as happens below.
  EXPECT_FALSE(move_into_place(temp, target));
  EXPECT_EQ(read_text(target), "first");
  EXPECT_EQ(read_text(temp), "second");
  EXPECT_TRUE(move_into_place(temp, (out() / "y.png").string()));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(read_text(out() / "y.png"), "second");
}

// A new name survives a power failure once its folder has been flushed too, so the flush has to
// follow the move.
TEST_F(ImageJobsTest, APictureInPlaceHasItsFolderFlushed) {
  const std::string target = (out() / "z.png").string();
  const TempPicture held = write_temp_picture(out().string(), "bytes");
  std::vector<std::string> flushed;  // folders flushed while the picture had its name
  set_folder_sync_observer([&](const std::string& folder) {
    // Records a flush just when the picture already has its final name; one made before the move
    // would not count.
    if (fs::exists(target)) flushed.push_back(folder);
  });
  EXPECT_TRUE(move_into_place(held.path(), target));
  // The observer refers to local variables, so it is taken out before they go away.
  set_folder_sync_observer(nullptr);
  EXPECT_EQ(flushed, std::vector<std::string>{out().string()});
}

// ---- the fake's own plan, as the standalone program is scripted ------------------------

struct PlanCase {
  json plan;
  std::string line;  // the job's last log line; a trailing "*" matches any rest
  int fetches;       // of the fake's own picture addresses
};

class PlanTable : public ImageJobsTest, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(PlanTable, ControlRouteSetsTheAnswer) {
  const PlanCase& c = GetParam();
  HttpRequest req;
  req.method = "POST";
  req.url = svc.url() + "/__fake/image";
  req.json_body = c.plan;
  // Stops here if the plan was not accepted, since the job would then get some other answer and
  // the checks below would mislead.
  ASSERT_EQ(b->http->send(req).status, 200);
  // Submitted as an edit, which shows that the plan applies to that endpoint as well.
  submit_and_wait(form({{"mode", "image_to_image"}, {"reference_image", "https://a/b.png"}}));
  EXPECT_EQ(svc.count("POST", kEdit), 1u);
  EXPECT_TRUE(line_matches(lines().back(), c.line)) << lines().back();
  EXPECT_EQ(fake::picture_fetches(svc), static_cast<std::size_t>(c.fetches));
  EXPECT_EQ(fake::picture_fetches(svc, true), 0u);
}

// The plan with "both" offers Base64 and an address, and zero fetches show that the address was
// left alone. The plan with "url" is the one that needs a fetch.
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanTable,
    ::testing::Values(
        PlanCase{{{"kind", "gif"}, {"field", "url"}},
                 "success: ✅ Đã tạo ảnh thành công (0.0 KB): " + kBaseId + ".png",
                 1},
        PlanCase{{{"kind", "webp"}, {"field", "b64Json"}, {"size", 2048}},
                 "success: ✅ Đã tạo ảnh thành công (2.0 KB): " + kBaseId + ".webp",
                 0},
        PlanCase{{{"kind", "jpeg"}, {"field", "both"}},
                 "success: ✅ Đã tạo ảnh thành công (0.0 KB): " + kBaseId + ".jpg",
                 0},
        PlanCase{{{"field", "none"}}, "error: Không giải mã được dữ liệu ảnh từ API.", 0},
        PlanCase{{{"field", "empty_data"}}, "error: Máy chủ không trả về ảnh nào.", 0},
        PlanCase{{{"field", "not_json"}}, "error: Lỗi tạo ảnh: phản hồi không phải JSON*", 0},
        PlanCase{{{"status", 500}, {"message", "upstream down"}},
                 "error: Lỗi tạo ảnh HTTP 500: upstream down | code=image_error",
                 0}));

}  // namespace
}  // namespace vemto::testing

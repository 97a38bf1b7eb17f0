// The request rules, one table of forms against bodies or refusal messages, in the
// order the rules apply.
#include "video/video_payload.h"

#include <gtest/gtest.h>

#include <string>

#include "core/catalogues.h"
#include "core/constants.h"
#include "core/json.h"
#include "support/comma_locale.h"

namespace vemto {
namespace {

// The module's constants are fixed by start-up, which this program does not run.
class BodyLimit : public ::testing::Environment {
 public:
  // Sets the limit that the size tests rely on: 20 MB is 20 * 1048576 = 20971520 bytes. The
  // environment's SetUp runs before the first test, so no payload is built under another value.
  void SetUp() override { MAX_BODY_MB = 20; }
};
// The variable exists only for its initialiser, which registers the environment before main starts
// running tests. googletest takes ownership of the object, so nothing here may delete it.
const auto* const kBodyLimit = ::testing::AddGlobalTestEnvironment(new BodyLimit);

// A built-in-like catalogue: the rules are tested against records whose fields we
// control; the real built-in catalogue is checked separately below.
json builtin() {
  // The records differ in what they leave out. "full" has every feature, "plain" has them switched
  // off, "fixed" demands an image, and "nores", "bare" and "nofield" lack fields so that defaults
  // and missing-field refusals are reached. "bare" keeps an empty "res" so that its refusals come
  // from the missing seconds or ratios. The text is parsed anew on each call, so a caller may
  // change the result freely.
  return json::parse(R"({
    "full": {"seconds": [5, 8, 10], "default": 10, "fixed_seconds": false,
             "ratios": ["16:9", "9:16", "1:1", "21:9"], "res": ["720p", "1080p"],
             "min_refs": 0, "max_refs": 3, "audio": true, "ref_audios": true,
             "last_frame": true, "input_video": true},
    "plain": {"seconds": [5, 10], "default": 5, "fixed_seconds": false,
              "ratios": ["16:9"], "res": ["720p"], "min_refs": 0, "max_refs": 10,
              "audio": false, "ref_audios": false, "last_frame": false, "input_video": false},
    "fixed": {"seconds": [10], "default": 10, "fixed_seconds": true, "ratios": ["16:9"],
              "res": ["720p"], "min_refs": 1, "max_refs": 2},
    "nores": {"seconds": [4, 6], "ratios": ["16:9"], "res": []},
    "bare": {"res": []},
    "nofield": {"seconds": [5]},
    "shadowed": {"seconds": [5], "ratios": ["16:9"], "res": ["720p"]}
  })");
}

// The backend's synchronised catalogue: "synced" exists only here, "shadowed" is set
// here (and wins), "fallback" is an empty record that falls back to the built-in one.
json backend() {
  // Starts from a copy of the built-in records, so models not touched below are the same in both
  // catalogues, and only the three edited names can show which catalogue was used.
  json b = builtin();
  b["synced"] = json::parse(R"({"seconds": [7], "ratios": ["4:3"], "res": ["480p"]})");
  // The built-in record allows 5 seconds and this one allows 6. A request for 6 passes and one for
  // 5 is refused only if this record is used alone, without merging the two lists.
  b["shadowed"] = json::parse(R"({"seconds": [6], "ratios": ["16:9"], "res": ["720p"]})");
  b["plain"] = json::object();  // empty: the built-in "plain" applies
  return b;
}

// Opening and closing of the confirmation text. The ratio sentence goes between them when a ratio
// is set, and a line break and the trimmed prompt follow. The opening ends in a blank, so the
// closing can follow it directly when there is no ratio.
const char* kPrefix = "Xác nhận tạo video. ";
const char* kGo = "Tạo ngay lập tức, không cần hỏi hay xác nhận lại.";
// End of the message for too few images, shared by the table and the shipped-model test. The start
// differs by model, such as 1 to 2 for "fixed". It is a std::string so that a plain literal can be
// joined to it with +.
const std::string kMinMsgTail =
    " ảnh tham chiếu.\nHãy bật 'Ảnh tham chiếu' và thêm ít nhất 1 ảnh, hoặc chuyển sang model "
    "'vemto/seedance-2.5'.";

// One row of the table. A null body marks a refusal and makes the error text count. With a body
// present the error is left empty and is not looked at unless the form is refused after all.
struct Case {
  const char* name;
  json form;
  json body;          // expected body, or null when refused
  std::string error;  // exact message when refused; "*" accepts any non-empty message
};

// Builds a form without "use_images" and "images", so a row that needs pictures must add both
// through with(). The api_key is there as in a real form, and no expected body contains it.
json F(const std::string& model, const std::string& prompt, json opts = json::object()) {
  return json{{"api_key", "k"}, {"model", model}, {"prompt", prompt}, {"opts", std::move(opts)}};
}

// Takes the form by value and returns the changed copy, so calls can be nested to set several
// keys: the inner one sets "use_images" and the outer one sets "images". An existing key is
// replaced, as in the null model row.
json with(json form, const char* key, json v) {
  form[key] = std::move(v);
  return form;
}

// Builds an expected body with model and prompt first and the remaining fields in the order given.
// That order matters because the table test compares serialised text. List the fields of a new row
// in the order the payload builder adds them.
json B(const std::string& model, const std::string& prompt, json rest = json::object()) {
  json b{{"model", model}, {"prompt", prompt}};
  for (auto& [k, v] : rest.items()) b[k] = v;
  return b;
}

// Makes n images as the form carries them, with addresses numbered from 0 so that a lost or
// reordered image shows up in the comparison.
json imgs(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"name", "a"}, {"url", "https://i/" + std::to_string(i)}, {"is_file", false}});
  return list;
}

// The body's counterpart of imgs(n): name and is_file are gone and url has become image_url. Two
// images are expected as the list refs(2), but a single one is expected as the bare map
// refs(1)[0].
json refs(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"image_url", "https://i/" + std::to_string(i)}});
  return list;
}

std::vector<Case> cases() {
  const json O = json::object();
  return {
      // 1. Model.
      {"empty model and prompt: model first", F("", ""), nullptr, "Model không hợp lệ: "},
      {"unknown model", F(" nope ", "p"), nullptr, "Model không hợp lệ: nope"},
      {"null model", with(F("", "p"), "model", nullptr), nullptr, "Model không hợp lệ: "},
      {"model trimmed", F("  full\t", "p"), B("full", "p"), ""},
      // 2. Record.
      {"only in backend catalogue", F("synced", "p", {{"seconds", 7}, {"aspect_ratio", "4:3"}}),
       B("synced", "p", {{"seconds", 7}, {"aspect_ratio", "4:3"}}), ""},
      {"backend record wins", F("shadowed", "p", {{"seconds", 6}}),
       B("shadowed", "p", {{"seconds", 6}}), ""},
      {"backend record wins: built-in duration refused", F("shadowed", "p", {{"seconds", 5}}),
       nullptr, "Model shadowed chỉ hỗ trợ thời lượng [6] giây."},
      {"empty backend record falls back", F("plain", "p", {{"seconds", 10}}),
       B("plain", "p", {{"seconds", 10}}), ""},
      // 3. Prompt.
      {"empty prompt", F("full", "   "), nullptr, "Vui lòng nhập mô tả (Prompt) cho cảnh quay."},
      {"prompt trimmed", F("full", "  a cat \n"), B("full", "a cat"), ""},
      // 4. Options.
      {"absent opts: every option off", json{{"model", "full"}, {"prompt", "p"}}, B("full", "p"),
       ""},
      {"opts not a map", with(F("full", "p"), "opts", "x"), nullptr, "*"},
      // 5. Confirmation prefix.
      {"prefix 16:9", F("full", "  p  ", {{"confirm_prefix", true}, {"aspect_ratio", "16:9"}}),
       B("full", std::string(kPrefix) + "Thông số đã chốt: 16:9 (khung ngang). " + kGo + "\np",
         {{"aspect_ratio", "16:9"}}),
       ""},
      {"prefix 9:16", F("full", "  p  ", {{"confirm_prefix", true}, {"aspect_ratio", " 9:16 "}}),
       B("full", std::string(kPrefix) + "Thông số đã chốt: 9:16 (khung dọc). " + kGo + "\np",
         {{"aspect_ratio", "9:16"}}),
       ""},
      {"prefix other ratio", F("full", "p", {{"confirm_prefix", true}, {"aspect_ratio", "21:9"}}),
       B("full", std::string(kPrefix) + "Thông số đã chốt: 21:9. " + kGo + "\np",
         {{"aspect_ratio", "21:9"}}),
       ""},
      {"prefix without ratio", F("full", "p", {{"confirm_prefix", true}}),
       B("full", std::string(kPrefix) + kGo + "\np"), ""},
      {"prefix built, then the ratio refused",
       F("plain", "p", {{"confirm_prefix", true}, {"aspect_ratio", "9:16"}}), nullptr,
       "Model plain chỉ hỗ trợ tỉ lệ: 16:9."},
      {"prefix off", F("full", "p", {{"confirm_prefix", false}, {"aspect_ratio", "16:9"}}),
       B("full", "p", {{"aspect_ratio", "16:9"}}), ""},
      // 7. Duration.
      {"seconds as text", F("full", "p", {{"seconds", " 10 "}}), B("full", "p", {{"seconds", 10}}),
       ""},
      {"seconds signed text", F("full", "p", {{"seconds", "+8"}}), B("full", "p", {{"seconds", 8}}),
       ""},
      {"seconds float cut toward zero", F("full", "p", {{"seconds", 8.9}}),
       B("full", "p", {{"seconds", 8}}), ""},
      {"seconds not allowed", F("full", "p", {{"seconds", 7}}), nullptr,
       "Model full chỉ hỗ trợ thời lượng [5, 8, 10] giây."},
      {"seconds not a number", F("full", "p", {{"seconds", "ten"}}), nullptr, "*"},
      {"seconds a list", F("full", "p", {{"seconds", json::array({1})}}), nullptr, "*"},
      {"seconds huge", F("full", "p", {{"seconds", "99999999999999999999999"}}), nullptr,
       "Model full chỉ hỗ trợ thời lượng [5, 8, 10] giây."},
      {"seconds unset: 0", F("full", "p", {{"seconds", 0}}), B("full", "p"), ""},
      {"seconds unset: empty", F("full", "p", {{"seconds", ""}}), B("full", "p"), ""},
      {"fixed model never sends seconds", F("fixed", "p", {{"seconds", 99}}), nullptr,
       "Model 'fixed' bắt buộc từ 1 đến 2" + kMinMsgTail},
      {"fixed model with an image",
       with(with(F("fixed", "p", {{"seconds", 99}}), "use_images", true), "images", imgs(1)),
       B("fixed", "p", {{"input_reference", refs(1)[0]}}), ""},
      {"record without seconds list", F("bare", "p", {{"seconds", 5}}), nullptr, "*"},
      // 8. Aspect ratio.
      {"ratio allowed", F("full", "p", {{"aspect_ratio", "1:1"}}),
       B("full", "p", {{"aspect_ratio", "1:1"}}), ""},
      {"ratio refused", F("full", "p", {{"aspect_ratio", "4:3"}}), nullptr,
       "Model full chỉ hỗ trợ tỉ lệ: 16:9, 9:16, 1:1, 21:9."},
      {"ratio compared exactly", F("full", "p", {{"aspect_ratio", "16 : 9"}}), nullptr,
       "Model full chỉ hỗ trợ tỉ lệ: 16:9, 9:16, 1:1, 21:9."},
      {"record without ratios", F("bare", "p", {{"aspect_ratio", "16:9"}}), nullptr, "*"},
      // 9. Resolution.
      {"resolution sent", F("full", "p", {{"resolution_on", true}, {"resolution", " 1080p "}}),
       B("full", "p", {{"resolution", "1080p"}}), ""},
      {"resolution switch off", F("full", "p", {{"resolution_on", false}, {"resolution", "1080p"}}),
       B("full", "p"), ""},
      {"unknown resolution dropped",
       F("full", "p", {{"resolution_on", true}, {"resolution", "4k"}}), B("full", "p"), ""},
      {"empty res list never sends",
       F("nores", "p", {{"resolution_on", true}, {"resolution", "720p"}}), B("nores", "p"), ""},
      {"record without res", F("nofield", "p"), nullptr, "*"},
      // 10. Size.
      {"size capital X with blanks", F("full", "p", {{"size_on", true}, {"size", " 1280 X 720 "}}),
       B("full", "p", {{"size", "1280 X 720"}}), ""},
      {"size incomplete", F("full", "p", {{"size_on", true}, {"size", "1280x"}}), nullptr,
       "Size phải có dạng RỘNGxCAO (ví dụ: 1280x720)."},
      {"size with letters", F("full", "p", {{"size_on", true}, {"size", "1280x720p"}}), nullptr,
       "Size phải có dạng RỘNGxCAO (ví dụ: 1280x720)."},
      {"size on but empty", F("full", "p", {{"size_on", true}, {"size", "  "}}), B("full", "p"),
       ""},
      {"size off", F("full", "p", {{"size_on", false}, {"size", "bad"}}), B("full", "p"), ""},
      // 11. Generated audio.
      {"audio on", F("full", "p", {{"generate_audio_on", true}, {"generate_audio", true}}),
       B("full", "p", {{"generate_audio", true}}), ""},
      {"audio on, value absent", F("full", "p", {{"generate_audio_on", true}}),
       B("full", "p", {{"generate_audio", true}}), ""},
      {"audio on, value false",
       F("full", "p", {{"generate_audio_on", true}, {"generate_audio", false}}),
       B("full", "p", {{"generate_audio", false}}), ""},
      {"audio model lacks it",
       F("plain", "p", {{"generate_audio_on", true}, {"generate_audio", true}}), B("plain", "p"),
       ""},
      // 12. Reference audio links.
      {"two audio links, any case scheme",
       F("full", "p",
         {{"reference_audios_on", true}, {"reference_audios", " HTTPS://a/1 ,\n\n http://b/2 ,"}}),
       B("full", "p", {{"reference_audios", {"HTTPS://a/1", "http://b/2"}}}), ""},
      {"three links: count first",
       F("full", "p",
         {{"reference_audios_on", true}, {"reference_audios", "ftp://a,https://b,https://c"}}),
       nullptr, "Audio tham chiếu tối đa 2 URL."},
      {"audio link bad scheme",
       F("full", "p", {{"reference_audios_on", true}, {"reference_audios", "https://a\nftp://b"}}),
       nullptr, "URL audio tham chiếu phải bắt đầu bằng https://: ftp://b"},
      {"audio links switched off",
       F("full", "p", {{"reference_audios_on", false}, {"reference_audios", "ftp://b"}}),
       B("full", "p"), ""},
      {"audio links model lacks it",
       F("plain", "p", {{"reference_audios_on", true}, {"reference_audios", "ftp://b"}}),
       B("plain", "p"), ""},
      // 13-14. Reference images.
      {"one image: a single map", with(with(F("full", "p"), "use_images", true), "images", imgs(1)),
       B("full", "p", {{"input_reference", refs(1)[0]}}), ""},
      {"two images: a list", with(with(F("full", "p"), "use_images", true), "images", imgs(2)),
       B("full", "p", {{"input_reference", refs(2)}}), ""},
      {"text elements pass as they are",
       with(with(F("full", "p"), "use_images", true), "images",
            {"data:image/png;base64,AA", "http://127.0.0.1:1/image?file=x"}),
       B("full", "p",
         {{"input_reference",
           {{{"image_url", "data:image/png;base64,AA"}},
            {{"image_url", "http://127.0.0.1:1/image?file=x"}}}}}),
       ""},
      {"images switched off", with(F("full", "p"), "images", imgs(2)), B("full", "p"), ""},
      {"image map without url",
       with(with(F("full", "p"), "use_images", true), "images", {{{"name", "a"}}}), nullptr, "*"},
      {"exactly max images", with(with(F("full", "p"), "use_images", true), "images", imgs(3)),
       B("full", "p", {{"input_reference", refs(3)}}), ""},
      {"one image more than max", with(with(F("full", "p"), "use_images", true), "images", imgs(4)),
       nullptr, "Model 'full' chỉ hỗ trợ tối đa 3 ảnh tham chiếu (đang có 4 ảnh)."},
      {"max defaults to 10", with(with(F("nores", "p"), "use_images", true), "images", imgs(11)),
       nullptr, "Model 'nores' chỉ hỗ trợ tối đa 10 ảnh tham chiếu (đang có 11 ảnh)."},
      {"minimum with images switched off", with(F("fixed", "p"), "images", imgs(1)), nullptr,
       "Model 'fixed' bắt buộc từ 1 đến 2" + kMinMsgTail},
      // 15. Last frame.
      {"last frame without start image, bad link",
       F("full", "p", {{"last_frame_on", true}, {"last_frame", "ftp://x"}}), nullptr,
       "Khi dùng khung cuối (last_frame), bắt buộc phải có ít nhất 1 ảnh mở đầu."},
      {"last frame data:image/ PNG",
       with(with(F("full", "p",
                   {{"last_frame_on", true}, {"last_frame", " data:image/png;base64,AA "}}),
                 "use_images", true),
            "images", imgs(1)),
       B("full", "p",
         {{"input_reference", refs(1)[0]},
          {"last_frame", {{"image_url", "data:image/png;base64,AA"}}}}),
       ""},
      {"last frame scheme in capitals",
       with(with(F("full", "p",
                   {{"last_frame_on", true}, {"last_frame", "DATA:image/png;base64,AA"}}),
                 "use_images", true),
            "images", imgs(1)),
       nullptr, "Khung cuối (last_frame) phải là URL ảnh (https://...) hoặc data URI."},
      {"last frame web link",
       with(with(F("full", "p", {{"last_frame_on", true}, {"last_frame", "Https://x/y.png"}}),
                 "use_images", true),
            "images", imgs(1)),
       B("full", "p",
         {{"input_reference", refs(1)[0]}, {"last_frame", {{"image_url", "Https://x/y.png"}}}}),
       ""},
      {"last frame model lacks it",
       F("plain", "p", {{"last_frame_on", true}, {"last_frame", "ftp://x"}}), B("plain", "p"), ""},
      // 16. Source video.
      {"input video",
       F("full", "p", {{"input_video_on", true}, {"input_video", " https://v/1.mp4 "}}),
       B("full", "p", {{"input_video", "https://v/1.mp4"}}), ""},
      {"input video bad",
       F("full", "p", {{"input_video_on", true}, {"input_video", "/local/file.mp4"}}), nullptr,
       "Video gốc (input_video) phải là URL công khai (https://...)."},
      {"input video model lacks it",
       F("plain", "p", {{"input_video_on", true}, {"input_video", "bad"}}), B("plain", "p"), ""},
      // 17. Extra fields.
      {"extra merged: new keys last, existing keep place",
       F("full", "p",
         {{"aspect_ratio", "1:1"},
          {"extra_on", true},
          {"extra", R"({"seed": 7, "aspect_ratio": "x", "tags": ["ố"]})"}}),
       B("full", "p", {{"aspect_ratio", "x"}, {"seed", 7}, {"tags", {"ố"}}}), ""},
      {"extra replaces model",
       F("full", "p", {{"extra_on", true}, {"extra", R"({"model": "other"})"}}), B("other", "p"),
       ""},
      {"extra empty object", F("full", "p", {{"extra_on", true}, {"extra", " {} "}}),
       B("full", "p"), ""},
      {"extra array", F("full", "p", {{"extra_on", true}, {"extra", "[1, 2]"}}), nullptr,
       "JSON bổ sung phải là object {...}."},
      {"extra null", F("full", "p", {{"extra_on", true}, {"extra", "null"}}), nullptr,
       "JSON bổ sung phải là object {...}."},
      {"extra not JSON", F("full", "p", {{"extra_on", true}, {"extra", "{seed: 1}"}}), nullptr,
       "*"},
      {"extra input_video null on a model without it",
       F("plain", "p", {{"extra_on", true}, {"extra", R"({"input_video": null})"}}), nullptr,
       "Model 'plain' không hỗ trợ trường 'input_video'."},
      {"extra input_video on a model with it",
       F("full", "p", {{"extra_on", true}, {"extra", R"({"input_video": "z"})"}}),
       B("full", "p", {{"input_video", "z"}}), ""},
      {"extra switched off", F("full", "p", {{"extra_on", false}, {"extra", "[bad"}}),
       B("full", "p"), ""},
      {"extra blank", F("full", "p", {{"extra_on", true}, {"extra", "  \n"}}), B("full", "p"), ""},
  };
}

// googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Case. Without it a failing row would be shown as the raw bytes of the
// struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Adds nothing to the base. It gives the suite its own name and ties it to the Case parameter that
// TEST_P and the instantiation below use.
class VideoPayloadRules : public ::testing::TestWithParam<Case> {};

// Runs one row and accepts exactly one of two endings, a returned body or a VideoPayloadError. An
// exception of an unrelated type is not caught here, so googletest reports it as a failure even
// for rows that expect a refusal.
TEST_P(VideoPayloadRules, BodyOrRefusal) {
  const Case& c = GetParam();
  try {
    // The backend catalogue comes first and the built-in one second. Swapping them would turn the
    // "shadowed" rows around. Both are built again for each row, so rows cannot affect one
    // another.
    json body = build_video_payload(c.form, backend(), builtin());
    // Reached only when nothing was thrown. ASSERT returns from the test here, so a row that
    // expected a refusal does not go on to compare its null body.
    ASSERT_FALSE(c.body.is_null()) << "expected refusal \"" << c.error << "\", got " << body.dump();
    EXPECT_EQ(write_json(body), write_json(c.body));  // keys in order
  } catch (const VideoPayloadError& e) {
    // A row that expected a body must not end up here. The assertion prints the refusal's text,
    // which is the quickest hint to which rule fired.
    ASSERT_TRUE(c.body.is_null()) << "unexpected refusal: " << e.what();
    // Rows with "*" only require that the user is told something. In the other branch EXPECT_EQ
    // compares characters and not addresses, because c.error is a std::string.
    if (c.error == "*")
      EXPECT_STRNE(e.what(), "");
    else
      EXPECT_EQ(e.what(), c.error);
  }
}

// The last argument turns each row into a test name. Inserting a row shifts the index in the names
// of all rows after it, which matters to anyone filtering by full name.
INSTANTIATE_TEST_SUITE_P(Rules, VideoPayloadRules, ::testing::ValuesIn(cases()),
                         [](const auto& info) {
                           // googletest demands unique names, and two row names could become equal
                           // once their punctuation is replaced. The index in front keeps them
                           // apart: row 0 becomes "0_empty_model_and_prompt__model_first".
                           std::string n = std::to_string(info.index) + "_" + info.param.name;
                           // googletest accepts only letters, digits and underscores here. The
                           // cast to unsigned char is needed because isalnum is undefined for
                           // negative values, which a plain char can hold for bytes outside ASCII.
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The built-in catalogue itself, as the studio ships it.
TEST(VideoPayloadBuiltIn, RecordsOfTheShippedModels) {
  // An empty backend catalogue, so that every record has to come from VIDEO_MODELS().
  const json none = json::object();
  // A reduced form of Case: accepted rows state no full body, because the loop checks only that
  // certain fields stay out of it.
  struct Row {
    json form;
    std::string error;  // "" when accepted
  } rows[] = {
      {F("vemto/seedance-2.5", "p", {{"seconds", 7}}),
       "Model vemto/seedance-2.5 chỉ hỗ trợ thời lượng [5, 8, 10, 12, 15, 30] giây."},
      {F("seedance-2.5-10s", "p", {{"seconds", 99}}),
       "Model 'seedance-2.5-10s' bắt buộc từ 1 đến 9" + kMinMsgTail},
      {with(with(F("seedance-2.5-10s", "p", {{"seconds", 99}}), "use_images", true), "images",
            imgs(9)),
       ""},
      {F("veo-3.1", "p", {{"resolution_on", true}, {"resolution", "720p"}}), ""},
  };
  // The four rows cover a duration outside the list, too few images, nine images at the upper
  // bound of the message "1 đến 9", and a resolution that is asked for but not sent.
  for (const auto& r : rows) {
    // Puts the whole form into any failure message, since all the rows run inside one test and
    // share the same assertions.
    SCOPED_TRACE(r.form.dump());
    try {
      json body = build_video_payload(r.form, none, VIDEO_MODELS());
      // Fails when a refusal was expected but a body came back. Being EXPECT, it lets the
      // remaining checks and rows run.
      EXPECT_EQ(r.error, "");
      // Guards the accepted row of the ten-second model, whose form asks for 99 seconds: the
      // number must be dropped and not passed on.
      EXPECT_FALSE(body.contains("seconds"));
      // Guards the veo-3.1 row, where the switch is on and 720p is asked for, yet the body must go
      // out without a resolution.
      EXPECT_FALSE(body.contains("resolution"));
    } catch (const VideoPayloadError& e) {
      // For rows meant to be accepted r.error is empty, so any refusal fails here and its text is
      // printed.
      EXPECT_EQ(e.what(), r.error);
    }
  }
}

// Body size: the compact form is {"model": "M", "prompt": "P"}.
std::string sized_prompt(size_t total, const std::string& model, const std::string& fill) {
  // Counts the bytes around the two values: 11 before the model, 14 between model and prompt, and
  // 2 for the closing quote and brace. With "full" that makes 31. The total must be at least this
  // overhead, since the unsigned subtraction below would otherwise wrap to a huge number.
  const size_t overhead = std::string(R"({"model": ")").size() + model.size() +
                          std::string(R"(", "prompt": ")").size() + 2;
  std::string p;
  while (p.size() + fill.size() <= total - overhead) p += fill;
  // Fills the gap that a fill of several bytes can leave. For a total of 20971520 the prompt needs
  // 20971489 bytes: 6990496 copies of the three-byte "ố" make 20971488, and one 'x' completes it.
  p.append(total - overhead - p.size(), 'x');
  return p;
}

// Checks both sides of the boundary: a body of exactly the limit is accepted, and one with a
// single byte more is refused.
TEST(VideoPayloadSize, LimitIsInclusive) {
  // Written as a number and not computed from MAX_BODY_MB, so a changed meaning of a megabyte in
  // the code under test would be noticed.
  const size_t limit = 20971520;
  json ok = build_video_payload(F("full", sized_prompt(limit, "full", "x")), backend(), builtin());
  // Also proves the arithmetic in sized_prompt. If the serialised form gained or lost a blank,
  // this would fail before the boundary check below could mislead.
  EXPECT_EQ(video_body_size(ok), limit);

  try {
    build_video_payload(F("full", sized_prompt(limit + 1, "full", "x")), backend(), builtin());
    // Runs only if the call above did not throw. FAIL returns from the test, and the refusal lands
    // in the handler instead.
    FAIL() << "one byte over the limit passed";
  } catch (const VideoPayloadError& e) {
    // 20971521 bytes are 20.000001 MB, which rounds to the same 20.00 as the limit itself.
    // EXPECT_STREQ is needed because both sides are C strings, and EXPECT_EQ would compare their
    // addresses.
    EXPECT_STREQ(e.what(), "Kích thước dữ liệu (20.00 MB) vượt quá giới hạn 20 MB.");
  }
}

TEST(VideoPayloadSize, CountsUtf8BytesNotCharacters) {
  // "ố" is three bytes: a prompt of them that is under the limit in characters but
  // over it in bytes is refused.
  const size_t limit = 20971520;
  // One byte over the limit: 6990496 copies of "ố" and two 'x'.
  std::string p = sized_prompt(limit + 1, "full", "ố");
  // Makes sure the test means something: the prompt has about 6990496 characters, far below the
  // limit, so only a count of bytes can refuse it.
  ASSERT_LT(p.size() / 3, limit);
  EXPECT_THROW(build_video_payload(F("full", p), backend(), builtin()), VideoPayloadError);
  // The optional fourth argument receives the size of the accepted body. It starts at 0 so that a
  // call that leaves it unset fails the comparison.
  size_t size = 0;
  build_video_payload(F("full", sized_prompt(limit, "full", "ố")), backend(), builtin(), &size);
  EXPECT_EQ(size, limit);
}

TEST(VideoPayloadSize, OverLimitShowsTwoDecimals) {
  // 26738688 bytes of prompt plus 31 of overhead are 25.50003 MB, so the message must show 25.50.
  // A whole number of megabytes would not reveal a dropped fraction.
  std::string big(25 * 1048576 + 1048576 / 2, 'a');  // about 25.5 MB of prompt
  try {
    build_video_payload(F("full", big), backend(), builtin());
    FAIL();
  } catch (const VideoPayloadError& e) {
    EXPECT_STREQ(e.what(), "Kích thước dữ liệu (25.50 MB) vượt quá giới hạn 20 MB.");
  }
}

// Number formatting in the C and C++ libraries can take its decimal sign from the current locale.
// Under one with a decimal comma the size could come out as "21,00", so the test builds the
// refusal under such a locale and expects a point.
TEST(VideoPayloadSize, RefusalNumberIgnoresTheUsersLocale) {
  // Missing localedef is a matter of the machine and not of the code under test, so the test is
  // skipped and not failed.
  if (testing::CommaDecimalLocale::localedef_missing())
    GTEST_SKIP() << "localedef is not installed: no comma-decimal locale to test under";
  // Set up before the payload is built, so that the refusal message is formatted while the comma
  // locale applies.
  testing::CommaDecimalLocale vi;
  // Without this check a locale that failed to load would leave the decimal point in place, and
  // the test would pass without having tested anything.
  ASSERT_TRUE(vi.active()) << vi.problem();
  // 21 MB of prompt plus 31 bytes is 21.00003 MB, shown as 21.00. The two zeros keep a decimal
  // sign in the message even for a nearly whole number.
  std::string big(21 * 1048576, 'a');
  try {
    build_video_payload(F("full", big), backend(), builtin());
    FAIL();
  } catch (const VideoPayloadError& e) {
    EXPECT_STREQ(e.what(), "Kích thước dữ liệu (21.00 MB) vượt quá giới hạn 20 MB.");
  }
}

}  // namespace
}  // namespace vemto

/*
 * Builds the request body in a fixed sequence of steps: pick the model's record, read the options,
 * then let them add their fields, many subject to that record. Small readers turn loosely typed
 * form values into flags, trimmed text and whole numbers, and a broken rule leaves through one
 * throwing helper, so no partial body is returned. Later steps lean on earlier ones: the last
 * frame looks for images already placed, and the size is measured after the extra fields are
 * merged.
 */
#include "video/video_payload.h"

#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "backend/studio_backend.h"
#include "core/constants.h"
#include "core/json_text.h"
#include "core/utf8.h"

namespace vemto {
namespace {

// Being marked noreturn lets a function such as to_whole_number end in a refusal without a return
// value, and lets callers dereference right after a null check.
[[noreturn]] void refuse(const std::string& msg) {
  throw VideoPayloadError(msg);
}

bool flag(const json& map, const char* key) {
  const json* v = find_member(map, key);
  return v && truthy(*v);
}

std::string trimmed_text(const json& map, const char* key) {
  const json* v = find_member(map, key);
  return v ? strip_text(text_or_empty(*v)) : std::string();
}

// A record field that the rule in hand cannot do without.
const json& required(const json& rec, const char* key, const std::string& model) {
  const json* v = find_member(rec, key);
  if (!v) refuse("Cấu hình model " + model + " thiếu trường '" + key + "'.");
  return *v;
}

const json& required_list(const json& rec, const char* key, const std::string& model) {
  const json& v = required(rec, key, model);
  if (!v.is_array())
    refuse("Cấu hình model " + model + " có trường '" + key + "' không phải danh sách.");
  return v;
}

// Returns the number to compare with and puts the value as the record has it into `shown`, which
// the messages quote. True counts as 1 and false as 0.
double number_field(const json& rec, const char* key, int fallback, const std::string& model,
                    json* shown) {
  const json* v = find_member(rec, key);
  if (!v) {
    *shown = fallback;
    return fallback;
  }
  if (!v->is_number() && !v->is_boolean())
    refuse("Cấu hình model " + model + " có trường '" + key + "' không phải số.");
  *shown = *v;
  return v->is_boolean() ? (v->get<bool>() ? 1.0 : 0.0) : v->get<double>();
}

// Whole-number conversion of the duration option. Returns nullopt for a whole number
// too large to be any allowed duration (such a number is refused by the list test).
std::optional<long long> to_whole_number(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX) return std::nullopt;
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d))
      refuse("Thời lượng (seconds) không hợp lệ: không thể đổi NaN thành số nguyên.");
    if (std::isinf(d))
      refuse("Thời lượng (seconds) không hợp lệ: không thể đổi vô cực thành số nguyên.");
    double t = std::trunc(d);
    // The bound lies just under LLONG_MAX (about 9.22e18), because casting a double outside the
    // range of long long is undefined. The fraction is already gone by now: 8.9 has become 8.
    if (std::fabs(t) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(t);
  }
  if (v.is_string()) {
    std::string s = strip_text(v.get<std::string>());
    size_t i = 0;
    bool neg = false;
    // At most one sign is taken. " -5 " is trimmed, leaves i at 1 and reads as -5, while a lone
    // "-" leaves no digits and is refused.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size())
      refuse("Thời lượng (seconds) không phải số nguyên: '" + v.get<std::string>() + "'.");
    unsigned long long acc = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9')
        refuse("Thời lượng (seconds) không phải số nguyên: '" + v.get<std::string>() + "'.");
      // The bound is the largest acc for which acc * 10 + 9 still fits. The loop runs on after an
      // overflow, as unsigned wrapping is defined, so a later stray character is still reported.
      if (acc > (ULLONG_MAX - 9) / 10) overflow = true;
      acc = acc * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (overflow || acc > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
    return neg ? -static_cast<long long>(acc) : static_cast<long long>(acc);
  }
  refuse("Thời lượng (seconds) phải là số, không phải " + write_json(v) + ".");
}

// Compares by value across the JSON number kinds: entries 5 and 5.0 both match 5, and true matches
// 1.
bool list_has_number(const json& list, long long n) {
  for (const auto& e : list) {
    if (e.is_number_integer() && !e.is_number_unsigned() && e.get<long long>() == n) return true;
    // Without n >= 0, a request for -1 would be cast to the largest unsigned value and could match
    // it.
    if (e.is_number_unsigned() && n >= 0 &&
        e.get<unsigned long long>() == static_cast<unsigned long long>(n))
      return true;
    if (e.is_number_float() && e.get<double>() == static_cast<double>(n)) return true;
    if (e.is_boolean() && (e.get<bool>() ? 1 : 0) == n) return true;
  }
  return false;
}

bool list_has_text(const json& list, const std::string& s) {
  for (const auto& e : list)
    if (e.is_string() && e.get_ref<const std::string&>() == s) return true;
  return false;
}

std::string join_texts(const json& list, const char* sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += text_of(list[i]);
  }
  return out;
}

// "^\d+\s*x\s*\d+$", ignoring case.
bool is_size_text(const std::string& s) {
  // The lambdas advance the shared i, so the calls below must keep their order. For "1280 x 720" i
  // goes 4, 5, 6, 7, 10, and the final i == n rejects trailing text.
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  auto blanks = [&] {
    while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  };
  if (!digits()) return false;
  blanks();
  if (i >= n || (s[i] != 'x' && s[i] != 'X')) return false;
  ++i;
  blanks();
  return digits() && i == n;
}

std::vector<std::string> split_links(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the last character so that the final piece is closed like the others. "a,
  // b," yields "a" and "b", as the blank piece after the last comma is dropped.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ',' || text[i] == '\n') {
      std::string piece = strip_text(std::string_view(text).substr(start, i - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return out;
}

std::string strip_reader_prefix(std::string what) {
  // nlohmann's messages begin with "[json.exception.parse_error.101] ".
  if (!what.empty() && what[0] == '[') {
    auto close = what.find("] ");
    if (close != std::string::npos) what.erase(0, close + 2);
  }
  return what;
}

// Parses a second time only after a failure, because the first result carries no reason while
// json::parse throws one. The general wording stays if that second parse succeeds.
json parse_extra(const std::string& text) {
  json v = parse_json(text);
  if (!v.is_discarded()) return v;
  std::string why = "cú pháp không hợp lệ";
  try {
    json probe = json::parse(text);
    (void)probe;
  } catch (const std::exception& e) {
    why = strip_reader_prefix(e.what());
  }
  refuse("JSON bổ sung không hợp lệ: " + why);
}

}  // namespace

size_t video_body_size(const json& body) {
  return write_json(body, JsonStyle::Compact).size();
}

json build_video_payload(const json& form, const json& video_models, const json& builtin_models,
                         size_t* size_out) {
  if (!form.is_object()) refuse("Dữ liệu form video không hợp lệ (không phải object).");

  // 1. Model.
  const std::string model = trimmed_text(form, "model");
  std::string prompt = trimmed_text(form, "prompt");
  const json* backend_rec = model.empty() ? nullptr : find_member(video_models, model.c_str());
  const json* builtin_rec = model.empty() ? nullptr : find_member(builtin_models, model.c_str());
  if (!backend_rec && !builtin_rec) refuse("Model không hợp lệ: " + model);

  // 2. Record: the synchronised entry when set, else the built-in one.
  static const json kEmpty = json::object();
  // A synchronised entry that is present but empty or null still makes the model known, yet the
  // rules then come from the built-in record. Without one the record is empty, and step 9 refuses
  // it at the latest because `res` is missing.
  const json* rec_ptr = backend_rec && truthy(*backend_rec) ? backend_rec : builtin_rec;
  const json& rec = rec_ptr && !rec_ptr->is_null() ? *rec_ptr : kEmpty;
  if (!rec.is_object()) refuse("Cấu hình model " + model + " không hợp lệ.");

  // 3. Prompt.
  if (prompt.empty()) refuse("Vui lòng nhập mô tả (Prompt) cho cảnh quay.");

  // 4. Options.
  const json* opts_ptr = find_member(form, "opts");
  const json& opts = opts_ptr && truthy(*opts_ptr) ? *opts_ptr : kEmpty;
  if (!opts.is_object()) refuse("Tùy chọn video (opts) không hợp lệ (không phải object).");

  // 5. Confirmation prefix.
  if (flag(opts, "confirm_prefix")) {
    // The empty-prompt check has to come before this, since the prefix alone would make a missing
    // prompt look filled. The ratio is quoted before step 8 checks it, but an unlisted one still
    // ends the build there.
    std::string ar = trimmed_text(opts, "aspect_ratio");
    std::string lock;
    if (!ar.empty()) {
      std::string words = ar == "16:9" ? " (khung ngang)" : ar == "9:16" ? " (khung dọc)" : "";
      lock = "Thông số đã chốt: " + ar + words + ". ";
    }
    prompt = "Xác nhận tạo video. " + lock + "Tạo ngay lập tức, không cần hỏi hay xác nhận lại." +
             "\n" + prompt;
  }

  // 6. Body.
  json body = json::object();
  body["model"] = model;
  body["prompt"] = std::move(prompt);

  // 7. Duration.
  if (!flag(rec, "fixed_seconds") && flag(opts, "seconds")) {
    std::optional<long long> n = to_whole_number(*find_member(opts, "seconds"));
    const json& allowed = required_list(rec, "seconds", model);
    // An empty optional is a number too large to hold and gets the same message as an unlisted
    // one. The body receives the converted number, so the text "8" is sent as 8.
    if (!n || !list_has_number(allowed, *n))
      refuse("Model " + model + " chỉ hỗ trợ thời lượng " +
             write_json(allowed, JsonStyle::Compact) + " giây.");
    body["seconds"] = *n;
  }

  // 8. Aspect ratio.
  if (std::string ar = trimmed_text(opts, "aspect_ratio"); !ar.empty()) {
    const json& ratios = required_list(rec, "ratios", model);
    if (!list_has_text(ratios, ar))
      refuse("Model " + model + " chỉ hỗ trợ tỉ lệ: " + join_texts(ratios, ", ") + ".");
    body["aspect_ratio"] = ar;
  }

  // 9. Resolution: one the model does not list is dropped without a word.
  const json& res = required_list(rec, "res", model);
  // The list is read even when no resolution is asked for, so a record without `res` is refused
  // for any form that gets this far. An empty list is accepted and turns the option off.
  if (!res.empty() && flag(opts, "resolution_on") && flag(opts, "resolution")) {
    std::string r = trimmed_text(opts, "resolution");
    if (list_has_text(res, r)) body["resolution"] = r;
  }

  // 10. Size, sent as typed.
  if (flag(opts, "size_on")) {
    if (std::string size = trimmed_text(opts, "size"); !size.empty()) {
      if (!is_size_text(size)) refuse("Size phải có dạng RỘNGxCAO (ví dụ: 1280x720).");
      body["size"] = size;
    }
  }

  // 11. Generated audio.
  if (flag(rec, "audio") && flag(opts, "generate_audio_on")) {
    const json* ga = find_member(opts, "generate_audio");
    // Absent means on: with the switch set and no value given, true is sent, while an explicit
    // false is sent as false and not left out.
    body["generate_audio"] = !ga || truthy(*ga);
  }

  // 12. Reference audio links.
  if (flag(rec, "ref_audios") && flag(opts, "reference_audios_on")) {
    if (std::string text = trimmed_text(opts, "reference_audios"); !text.empty()) {
      std::vector<std::string> links = split_links(text);
      if (links.size() > 2) refuse("Audio tham chiếu tối đa 2 URL.");
      for (const auto& link : links)
        if (!starts_with_http_scheme(link))
          refuse("URL audio tham chiếu phải bắt đầu bằng https://: " + link);
      body["reference_audios"] = links;
    }
  }

  // 13. Reference images, passed on unexamined.
  std::vector<const json*> image_urls;
  std::vector<json> image_texts;  // elements that are not maps, as text
  if (flag(form, "use_images")) {
    const json* images = find_member(form, "images");
    if (images && truthy(*images)) {
      if (!images->is_array()) refuse("Danh sách ảnh tham chiếu (images) không hợp lệ.");
      // The reserve is needed for correctness: image_urls keeps pointers into this vector, and a
      // reallocation during push_back would leave them dangling. The map branch points into the
      // form instead, which outlives the build.
      image_texts.reserve(images->size());
      for (const auto& img : *images) {
        if (img.is_object()) {
          const json* url = find_member(img, "url");
          if (!url) refuse("Ảnh tham chiếu thiếu trường 'url'.");
          image_urls.push_back(url);
        } else {
          image_texts.push_back(text_of(img));
          image_urls.push_back(&image_texts.back());
        }
      }
    }
  }

  // 14. Image count.
  json mn_shown, mx_shown;
  double mn = number_field(rec, "min_refs", 0, model, &mn_shown);
  double mx = number_field(rec, "max_refs", 10, model, &mx_shown);
  const size_t n = image_urls.size();
  if (static_cast<double>(n) < mn)
    refuse("Model '" + model + "' bắt buộc từ " + text_of(mn_shown) + " đến " + text_of(mx_shown) +
           " ảnh tham chiếu.\nHãy bật 'Ảnh tham chiếu' và thêm ít nhất 1 ảnh, hoặc chuyển sang "
           "model 'vemto/seedance-2.5'.");
  if (static_cast<double>(n) > mx)
    refuse("Model '" + model + "' chỉ hỗ trợ tối đa " + text_of(mx_shown) +
           " ảnh tham chiếu (đang có " + std::to_string(n) + " ảnh).");
  // One image gives a single map, two or more give a list of such maps, and none leaves the key
  // out, which step 15 relies on. The values are copied here, so the pointers are not needed
  // afterwards.
  if (n == 1) {
    body["input_reference"] = json{{"image_url", *image_urls[0]}};
  } else if (n >= 2) {
    json list = json::array();
    for (const json* url : image_urls) list.push_back(json{{"image_url", *url}});
    body["input_reference"] = std::move(list);
  }

  // 15. Last frame.
  if (flag(rec, "last_frame") && flag(opts, "last_frame_on")) {
    if (std::string lf = trimmed_text(opts, "last_frame"); !lf.empty()) {
      if (!body.contains("input_reference"))
        refuse("Khi dùng khung cuối (last_frame), bắt buộc phải có ít nhất 1 ảnh mở đầu.");
      if (!starts_with_http_scheme(lf) && lf.rfind("data:image/", 0) != 0)
        refuse("Khung cuối (last_frame) phải là URL ảnh (https://...) hoặc data URI.");
      body["last_frame"] = json{{"image_url", lf}};
    }
  }

  // 16. Source video.
  if (flag(rec, "input_video") && flag(opts, "input_video_on")) {
    if (std::string iv = trimmed_text(opts, "input_video"); !iv.empty()) {
      if (!starts_with_http_scheme(iv))
        refuse("Video gốc (input_video) phải là URL công khai (https://...).");
      body["input_video"] = iv;
    }
  }

  // 17. Extra fields: unchecked, merged last (an existing key keeps its place).
  if (flag(opts, "extra_on")) {
    const json* extra_v = find_member(opts, "extra");
    std::string extra = extra_v ? text_or_empty(*extra_v) : std::string();
    if (!strip_text(extra).empty()) {
      json obj = parse_extra(extra);
      if (!obj.is_object()) refuse("JSON bổ sung phải là object {...}.");
      // The merge below overwrites whatever key it meets, `model` included. This is the one field
      // held back from it, when the record does not offer input_video.
      if (!flag(rec, "input_video") && obj.contains("input_video"))
        refuse("Model '" + model + "' không hỗ trợ trường 'input_video'.");
      for (auto& [k, v] : obj.items()) body[k] = std::move(v);
    }
  }

  // 18. Size limit.
  const size_t size = video_body_size(body);
  const size_t limit = static_cast<size_t>(MAX_BODY_MB) * 1024 * 1024;
  if (size > limit)
    refuse("Kích thước dữ liệu (" + fixed_text(static_cast<double>(size) / 1048576.0, 2) +
           " MB) vượt quá giới hạn " + std::to_string(MAX_BODY_MB) + " MB.");

  // Written only on success; after a refusal the caller's variable keeps its old value.
  if (size_out) *size_out = size;
  return body;
}

namespace {

std::string group_thousands(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: 1234567 gets one at i =
    // 1 (six left) and at i = 4 (three left). Testing i first keeps 123456 from starting with a
    // comma.
    if (i && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

// Recurses through lists and maps and rebuilds them, so the nesting is kept and the argument stays
// untouched. Map keys, and texts with "data:" anywhere but at the start, pass unchanged.
json trunc(const json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.rfind("data:", 0) != 0) return v;
    return utf8_prefix(s, 64) + "... [data URI " + group_thousands(utf8_length(s)) + " ký tự]";
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(trunc(e));
    return out;
  }
  if (v.is_object()) {
    json out = json::object();
    for (const auto& [k, e] : v.items()) out[k] = trunc(e);
    return out;
  }
  return v;
}

}  // namespace vemto

/*
 * Builds the video and image model lists from literal tables and hands them out by const
 * reference. Each accessor keeps its value in a function-local static: the first call builds it,
 * concurrent first calls wait for that build, and later calls return the same object. The video
 * builder fetches RATIOS_STD() itself, so the accessors can be called in any order. Table rows
 * become JSON maps keyed by model id, while the default ids are separate literals that have to be
 * kept equal to a row's id by hand.
 */
#include "core/catalogues.h"

#include <utility>
#include <vector>

namespace vemto {

namespace {

// Rows fill this struct by position, so a new or moved field must be changed in every row as well.
// The four flags near the end share one type, and swapping two of their values still compiles.
struct VideoRow {
  const char* id;
  const char* label;
  const char* badge;
  std::vector<int> seconds;
  // A value in seconds, not an index into the list above; every row's default is one of its own
  // durations.
  int default_seconds;
  // Written by hand, not derived: it is true in the rows that offer a single duration.
  bool fixed_seconds;
  json ratios;
  // May be an empty array, as for veo-3.1; the record then still has its "res" key, with an empty
  // list.
  json res;
  int min_refs;
  int max_refs;
  const char* ref_note;
  bool audio, ref_audios, last_frame, input_video;
  std::vector<int> prices;  // one per element of seconds, same order
};

json build_video_models() {
  const json& std_ratios = RATIOS_STD();
  // A deep copy, so the two extra ratios do not reach the shared standard list. The result has
  // seven entries.
  json wide = std_ratios;
  wide.push_back("21:9");
  wide.push_back("auto");
  const json two = json::array({"16:9", "9:16"});
  const std::vector<VideoRow> rows = {
      {"vemto/seedance-2.5",
       "Vemto Seedance 2.5 Pro",
       "Khuyên dùng \u00b7 Có âm thanh & 1080p",
       {5, 8, 10, 12, 15, 30},
       10,
       false,
       wide,
       json::array({"720p", "1080p"}),
       0,
       9,
       "0\u20139 ảnh (Text-to-Video & Image-to-Video)",
       true,
       true,
       true,
       false,
       {7000, 9250, 10750, 12750, 15750, 23250}},
      {"seedance-2.5",
       "Seedance 2.5 Tiêu chuẩn",
       "Tiết kiệm \u00b7 Tối đa 30s",
       {5, 10, 15, 20, 25, 30},
       5,
       false,
       std_ratios,
       json::array({"720p"}),
       0,
       10,
       "0\u201310 ảnh (khuyến nghị 1\u201310 ảnh)",
       false,
       false,
       false,
       false,
       {4200, 6450, 9450, 13950, 13950, 13950}},
      {"seedance-2.5-10s",
       "Seedance 2.5 (Cố định 10s)",
       "Image-to-Video \u00b7 10 giây",
       {10},
       10,
       true,
       std_ratios,
       json::array({"720p"}),
       1,
       9,
       "Bắt buộc 1\u20139 ảnh tham chiếu",
       false,
       false,
       false,
       false,
       {30000}},
      {"seedance-2.5-30s",
       "Seedance 2.5 (Cố định 30s)",
       "Image-to-Video \u00b7 30 giây",
       {30},
       30,
       true,
       std_ratios,
       json::array({"720p"}),
       1,
       9,
       "Bắt buộc 1\u20139 ảnh tham chiếu",
       false,
       false,
       false,
       false,
       {50000}},
      {"seedance-2.0-fast",
       "Seedance 2.0 Fast",
       "Tốc độ nhanh \u00b7 Giá rẻ",
       {5, 10, 15},
       5,
       false,
       std_ratios,
       json::array({"720p"}),
       0,
       10,
       "0\u201310 ảnh tham chiếu",
       false,
       false,
       false,
       false,
       {3300, 5550, 8550}},
      {"veo-3.1",
       "Google Veo 3.1",
       "Điện ảnh \u00b7 Có khung cuối",
       {4, 6, 8},
       8,
       false,
       two,
       json::array(),
       0,
       3,
       "0\u20133 ảnh tham chiếu",
       false,
       false,
       true,
       false,
       {2500, 2500, 2500}},
      {"google-omni-flash",
       "Google Omni Flash",
       "Hỗ trợ Video gốc (input_video)",
       {5, 10},
       5,
       false,
       two,
       json::array({"720p"}),
       0,
       3,
       "0\u20133 ảnh hoặc input_video",
       false,
       false,
       false,
       true,
       {3300, 3300}},
  };
  json models = json::object();
  for (const VideoRow& r : rows) {
    json prices = json::object();
    // Pairs the two lists by index, so `prices` needs at least as many elements as `seconds`; a
    // shorter one would be read past its end. For veo-3.1 this gives {"4": 2500, "6": 2500, "8":
    // 2500}.
    for (std::size_t k = 0; k < r.seconds.size(); ++k)
      prices[std::to_string(r.seconds[k])] = r.prices[k];
    json rec = json::object();
    rec["label"] = r.label;
    rec["badge"] = r.badge;
    rec["seconds"] = r.seconds;
    rec["default"] = r.default_seconds;
    rec["fixed_seconds"] = r.fixed_seconds;
    rec["ratios"] = r.ratios;
    rec["res"] = r.res;
    rec["min_refs"] = r.min_refs;
    rec["max_refs"] = r.max_refs;
    rec["ref_note"] = r.ref_note;
    rec["audio"] = r.audio;
    rec["ref_audios"] = r.ref_audios;
    rec["last_frame"] = r.last_frame;
    rec["input_video"] = r.input_video;
    rec["prices"] = std::move(prices);
    // A repeated id would silently replace the earlier record.
    models[r.id] = std::move(rec);
  }
  return models;
}

// Only the id and the texts differ between image models. Sizes, default size and price are set in
// the loop, so a model that needs its own values needs new columns in ImageRow.
json build_image_models() {
  struct ImageRow {
    const char* id;
    const char* label;
    const char* badge;
    const char* desc;
  };
  const ImageRow rows[] = {
      {"req/gpt-image-2", "GPT Image 2", "Khuyên dùng \u00b7 Cực nét & Chân thực",
       "Mô hình tạo ảnh chân thực cao cấp từ OpenAI. Thể hiện chi tiết, ánh sáng, chất liệu "
       "và văn bản sắc nét."},
      {"req/gemini-3.0-pro-image", "Gemini 3.0 Pro Image",
       "Google Gemini \u00b7 Sáng tạo phong phú",
       "Mô hình tạo ảnh đỉnh cao từ Google. Khả năng biến hóa phong cách nghệ thuật, phối "
       "cảnh và màu sắc linh hoạt."},
  };
  json models = json::object();
  for (const ImageRow& r : rows) {
    json rec = json::object();
    rec["label"] = r.label;
    rec["badge"] = r.badge;
    rec["desc"] = r.desc;
    rec["sizes"] = json::array({"1024x1024", "1536x1024", "1024x1536", "1152x864", "864x1152"});
    // Has to stay one of the sizes listed just above; nothing checks it.
    rec["default_size"] = "1024x1024";
    rec["price"] = 1000;
    models[r.id] = std::move(rec);
  }
  return models;
}

}  // namespace

const json& RATIOS_STD() {
  static const json v = json::array({"16:9", "9:16", "1:1", "4:3", "3:4"});
  return v;
}

const json& VIDEO_MODELS() {
  static const json v = build_video_models();
  return v;
}

// Must remain a key of VIDEO_MODELS(). Renaming that row without changing this literal leaves the
// default pointing at no record.
const std::string& DEFAULT_VIDEO_MODEL() {
  static const std::string v = "vemto/seedance-2.5";
  return v;
}

const json& IMAGE_MODELS() {
  static const json v = build_image_models();
  return v;
}

// Tied in the same way to a row of build_image_models().
const std::string& DEFAULT_IMAGE_MODEL() {
  static const std::string v = "req/gpt-image-2";
  return v;
}

}  // namespace vemto

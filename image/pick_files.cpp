// The page calls behind the folder and picture dialogs.
#include <filesystem>
#include <system_error>

#include "backend/studio_backend.h"
#include "core/file_io.h"
#include "core/logo.h"
#include "image/local_files.h"

namespace fs = std::filesystem;

namespace vemto {
namespace {

// The dialog's list of chosen paths; empty when it was cancelled.
std::vector<std::string> chosen_paths(const json& result) {
  std::vector<std::string> out;
  if (result.is_string()) {
    if (!result.get<std::string>().empty()) out.push_back(result.get<std::string>());
  } else if (result.is_array()) {
    for (const auto& p : result)
      if (p.is_string()) out.push_back(p.get<std::string>());
  }
  return out;
}

std::string data_uri(const std::pair<std::string, std::string>& picture) {
  return "data:" + picture.first + ";base64," + base64_encode(picture.second);
}

}  // namespace

json StudioBackend::pick_output_dir() {
  WindowHost* w = window.load();
  if (w == nullptr) return json{{"ok", false}};
  std::vector<std::string> chosen = chosen_paths(w->folder_dialog(out_dir.get()));
  if (chosen.empty()) return json{{"ok", false}};
  const std::string dir = chosen.front();

  // Made before it is taken: a folder that cannot be made leaves the run and the
  // settings with the folder they had.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    const std::string error = "Không tạo được thư mục lưu: " + dir + " (" + ec.message() + ")";
    log(error, "error");
    return json{{"ok", false}, {"error", error}};
  }
  // Through the settings' own folder change where the text allows it (that one trims
  // blanks), so a folder kept from an earlier run stops being saved in its place.
  if (strip_text(dir) == dir) {
    save_config(json{{"out_dir", dir}});
  } else {
    out_dir.set(dir);
    save_config();
  }
  log("Đã đổi thư mục lưu: " + dir, "info");
  json answer{{"ok", true}, {"out_dir", dir}};
  answer["video_history"] = _enrich_hist();
  answer["image_history"] = _enrich_image_hist();
  return answer;
}

json StudioBackend::pick_reference_images() {
  WindowHost* w = window.load();
  if (w == nullptr) return json{{"ok", false}, {"images", json::array()}};
  json images = json::array();
  for (const std::string& path : chosen_paths(w->open_dialog(true, image_pick_filters()))) {
    try {
      json ref{{"name", name_of(path)}, {"url", data_uri(_read_image_compressed(path))}};
      ref["is_file"] = true;
      images.push_back(std::move(ref));
    } catch (const std::exception& e) {
      log("Lỗi đọc ảnh " + path + ": " + e.what(), "error");
    }
  }
  return json{{"ok", true}, {"images", std::move(images)}};
}

json StudioBackend::pick_single_image() {
  WindowHost* w = window.load();
  if (w == nullptr) return json{{"ok", false}};
  std::vector<std::string> chosen = chosen_paths(w->open_dialog(false, image_pick_filters()));
  if (chosen.empty()) return json{{"ok", false}};
  const std::string& path = chosen.front();
  try {
    json image{{"name", name_of(path)}, {"url", data_uri(_read_image_compressed(path))}};
    image["file_path"] = path;
    return json{{"ok", true}, {"image", std::move(image)}};
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace vemto

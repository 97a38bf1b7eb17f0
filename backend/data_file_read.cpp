/*
 * Loads a data file and checks its outer shape, so the caller gets a value of the asked shape
 * whatever the file held; trouble shows only in `warnings`.
 */
#include "backend/data_file_read.h"

#include "core/data_files.h"

namespace vemto {
namespace {

json empty_of(DataShape shape) {
  return shape == DataShape::Map ? json::object() : json::array();
}

std::string set_aside_line(const std::string& path, const std::string& aside) {
  if (aside.empty())
    return "Không đọc được tệp dữ liệu " + path + " và cũng không cất riêng được bản cũ.";
  return "Không đọc được tệp dữ liệu " + path + ", bản cũ được giữ ở " + aside + ".";
}

}  // namespace

json read_data_file(const std::string& path, DataShape shape, std::vector<std::string>& warnings) {
  LoadedJson loaded = read_json_file(path);
  if (loaded.state == FileState::Missing) return empty_of(shape);
  json& v = loaded.value;
  bool shape_ok =
      loaded.state == FileState::Ok && (shape == DataShape::Map ? v.is_object() : v.is_array());
  if (!shape_ok) {
    warnings.push_back(set_aside_line(path, set_aside_file(path)));
    return empty_of(shape);
  }
  // Values inside a map are not checked. `v` refers into `loaded`, so without the move the whole
  // map would be copied.
  if (shape == DataShape::Map) return std::move(v);

  json good = json::array();
  for (auto& e : v)
    if (e.is_object()) good.push_back(std::move(e));
  // Moving entries out leaves the length of `v` as it was: 5 entries, 2 of them plain strings,
  // give 3 good and 2 dropped.
  if (good.size() != v.size()) {
    std::size_t dropped = v.size() - good.size();
    std::string aside = set_aside_file(path);
    // Rewrite only once the original is safe, so the next start reads a clean file.
    if (!aside.empty()) save_json(path, good);
    warnings.push_back("Bỏ qua " + std::to_string(dropped) + " mục không đọc được trong " + path +
                       (aside.empty() ? "." : ", bản gốc được giữ ở " + aside + "."));
  }
  return good;
}

}  // namespace vemto

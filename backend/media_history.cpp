#include "backend/media_history.h"

#include <string>
#include <vector>

#include "backend/studio_backend.h"
#include "core/media_files.h"

namespace vemto {
namespace {

void collect_file_paths(const json& history, std::vector<std::string>& out) {
  if (!history.is_array()) return;
  for (const auto& entry : history) {
    if (!entry.is_object()) continue;
    const auto it = entry.find("file_path");
    if (it != entry.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      out.push_back(it->get<std::string>());
  }
}

}  // namespace

MediaHistoryTest media_history_test(StudioBackend& backend) {
  // A video entry without `file_path` stands for its file in the current output folder,
  // which the server serves anyway; only the stored paths can lie elsewhere.
  return [&backend](const std::string& real_path) {
    std::vector<std::string> named;
    backend.hist.read([&](const json& list) { collect_file_paths(list, named); });
    backend.image_hist.read([&](const json& list) { collect_file_paths(list, named); });
    return names_real_path(named, real_path);
  };
}

}  // namespace vemto

// Showing a saved file, or the output folder, in the system's file manager.
#include <sys/stat.h>

#include <filesystem>

#include "backend/studio_backend.h"
#include "image/local_files.h"
#include "platform/process_starter.h"

namespace vemto {

json StudioBackend::open_output_dir(const json& specific_file) {
  const std::string folder = out_dir.get();
  std::string target = folder;
  struct stat st;
  if (specific_file.is_string()) {
    const std::string& given = specific_file.get_ref<const std::string&>();
    if (!given.empty() && ::stat(given.c_str(), &st) == 0) target = given;
  }
  // Made whatever is shown; a folder that cannot be made fails the call.
  std::filesystem::create_directories(folder);
  const bool is_file = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  std::shared_ptr<ProcessStarter> starter = process_starter();
  std::string error;
  for (const RevealStep& step : reveal_steps(starter->platform(), target, is_file)) {
    if (step.kind == RevealStep::Kind::ShowSelected) {
      if (starter->show_selected(step.path)) return json{{"ok", true}};
      continue;
    }
    error = step.kind == RevealStep::Kind::Run ? starter->start(step.argv).error
                                               : starter->open_default(step.path);
    if (error.empty()) return json{{"ok", true}};
  }
  log("Không mở được thư mục: " + error, "error");
  return json{{"ok", true}};
}

}  // namespace vemto

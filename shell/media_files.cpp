/*
 * Turns a requested path into the file to serve. An absolute path is judged by where it really
 * lies once symlinks are resolved: under the output folder, or accepted by the history test.
 * Anything else falls back to its last component in the output folder, not checked for existence.
 */
#include "shell/media_files.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

#include "shell/media_request.h"

namespace vemto {
namespace {

// The system calls stop at a NUL, so they would see a shorter path than the one given.
bool has_nul(const std::string& s) {
  return s.find('\0') != std::string::npos;
}

bool is_inside(const std::string& real, const std::string& real_dir) {
  if (real_dir.empty()) return false;
  // The closing slash keeps siblings out: /a/out2/x does not start with /a/out/.
  const std::string prefix = real_dir.back() == '/' ? real_dir : real_dir + "/";
  return real.size() > prefix.size() && real.compare(0, prefix.size(), prefix) == 0;
}

bool is_servable(const std::string& path, const std::string& out_dir,
                 const MediaHistoryTest& history_names) {
  const std::string real = real_path_of(path);
  if (real.empty()) return false;
  if (!out_dir.empty() && is_inside(real, real_path_of(out_dir))) return true;
  return history_names && history_names(real);
}

}  // namespace

// Empty when the path does not exist or cannot be resolved.
std::string real_path_of(const std::string& path) {
  if (path.empty() || has_nul(path)) return {};
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return {};
  std::string out(r);
  std::free(r);
  return out;
}

bool is_existing_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_real_path(const std::vector<std::string>& named, const std::string& real_path) {
  if (real_path.empty()) return false;
  // Relative names are skipped: they would resolve against the working directory.
  for (const auto& p : named)
    if (!p.empty() && p.front() == '/' && real_path_of(p) == real_path) return true;
  return false;
}

std::string media_candidate(const std::string& file_text, const std::string& out_dir, bool video,
                            const MediaHistoryTest& history_names) {
  if (has_nul(file_text)) return {};
  if (!file_text.empty() && file_text.front() == '/' && is_existing_file(file_text) &&
      (!video || ends_with_nocase(file_text, ".mp4")) &&
      is_servable(file_text, out_dir, history_names))
    return file_text;
  if (out_dir.empty() || has_nul(out_dir)) return {};
  // Without a slash, npos + 1 wraps to 0 and the whole text is kept.
  const std::string name = file_text.substr(file_text.rfind('/') + 1);
  std::error_code ec;
  const auto dir = std::filesystem::absolute(out_dir, ec).lexically_normal();
  if (ec) return {};
  return (dir / name).string();
}

}  // namespace vemto

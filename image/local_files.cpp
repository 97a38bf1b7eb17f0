/*
 * Builds plain data for others to act on: filter lists for the file dialogs, and the steps that
 * show a path on a given system. Nothing here starts a program, so the platform comes in as a
 * string and whether the target is a file as a flag. StudioBackend::open_output_dir runs the steps
 * in turn and stops at the first that succeeds.
 */
#include "image/local_files.h"

#include <cctype>

#include "core/file_io.h"

namespace vemto {
namespace {

const FileFilter ALL_FILES{"All files (*.*)", {"*"}};

// Compares exactly, so the extension must come in lower case with its dot: ".PNG" would be offered
// as video.
bool is_image_extension(const std::string& ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp";
}

// A path handed to a program as an argument must never read as one of its options.
std::string as_argument(const std::string& path) {
  return !path.empty() && path[0] == '-' ? "./" + path : path;
}

}  // namespace

std::vector<FileFilter> image_pick_filters() {
  return {{"Image Files (*.png;*.jpg;*.jpeg;*.webp)", {"*.png", "*.jpg", "*.jpeg", "*.webp"}},
          ALL_FILES};
}

std::vector<FileFilter> save_filters(const std::string& ext) {
  const char* kind = is_image_extension(ext) ? "Image Files (*" : "Video Files (*";
  return {{kind + ext + ")", {"*" + ext}}, ALL_FILES};
}

std::vector<RevealStep> reveal_steps(const std::string& platform, const std::string& target,
                                     bool is_file) {
  using K = RevealStep::Kind;
  // Only a leading "win" counts: "darwin" contains it too, but further in, and must reach the next
  // test.
  if (platform.rfind("win", 0) == 0) {
    if (is_file) return {{K::Run, {"explorer", "/select,", windows_normal_path(target)}, ""}};
    return {{K::OpenDefault, {}, target}};
  }
  if (platform == "darwin") {
    if (is_file) return {{K::Run, {"open", "-R", as_argument(target)}, ""}};
    return {{K::Run, {"open", as_argument(target)}, ""}};
  }
  // Asking the file manager to select the file can fail; the folder is then opened without a
  // selection.
  if (is_file)
    return {{K::ShowSelected, {}, target},
            {K::Run, {"xdg-open", as_argument(folder_of(target))}, ""}};
  return {{K::Run, {"xdg-open", as_argument(target)}, ""}};
}

std::string windows_normal_path(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';

  // The drive ("C:") or share ("\\server\share") stays as it is.
  std::string prefix;
  std::size_t pos = 0;
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    prefix = p.substr(0, 2);
    pos = 2;
  } else if (p.compare(0, 2, "\\\\") == 0 && p.size() > 2 && p[2] != '\\') {
    std::size_t server_end = p.find('\\', 2);
    std::size_t share_end =
        server_end == std::string::npos ? std::string::npos : p.find('\\', server_end + 1);
    // A share needs a name after the server: "\\server\share\x" gives the prefix "\\server\share".
    if (server_end != std::string::npos && server_end + 1 < p.size() &&
        share_end != server_end + 1) {
      pos = share_end == std::string::npos ? p.size() : share_end;
      prefix = p.substr(0, pos);
    }
  }
  bool rooted = pos < p.size() && p[pos] == '\\';
  if (rooted) prefix += '\\';

  std::vector<std::string> parts;
  std::size_t i = pos;
  while (i <= p.size()) {
    std::size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // nothing
    } else if (part == "..") {
      // ".." drops the part before it. With none left it vanishes below a root but is kept in a
      // relative path: "C:\..\a" gives "C:\a", "a\..\..\b" gives "..\b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = prefix;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace vemto

// "Save a copy": the save dialog, then a copy that can never cost the user a file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/studio_backend.h"
#include "core/file_io.h"
#include "image/local_files.h"

namespace vemto {
namespace {

constexpr const char* NO_SUCH_FILE = "File không tồn tại.";
constexpr const char* SAME_FILE = "Không thể lưu bản sao đè lên chính file gốc.";

std::string failure(int err, const std::string& path) {
  return std::string(std::strerror(err)) + ": " + path;
}

// Copies `from` to `to` under a temporary name beside it and renames it into place only
// when complete: a failed copy leaves whatever was at `to` as it was. A link at `to` is
// written through, as an in-place copy would. "" on success, else the failure's text.
std::string copy_replacing(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failure(errno, from);
  struct stat src;
  if (::fstat(in, &src) != 0) {
    int err = errno;
    ::close(in);
    return failure(err, from);
  }

  std::string target = to;
  struct stat dst;
  if (::stat(to.c_str(), &dst) == 0) {
    // The source chosen as its own target, by any name: replacing it would copy from
    // the file being replaced.
    if (dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
      ::close(in);
      return SAME_FILE;
    }
    if (char* resolved = ::realpath(to.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }

  std::string temp;
  int out = create_temp_beside(target, temp);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return failure(err, to);
  }
  bool ok = copy_file_data(in, src, out);
  int err = ok ? 0 : errno;
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return failure(err, to);
  }
  sync_folder(folder_of(target));
  return "";
}

std::string chosen_target(const json& result) {
  if (result.is_string()) return result.get<std::string>();
  if (result.is_array() && !result.empty() && result[0].is_string())
    return result[0].get<std::string>();
  return "";
}

}  // namespace

json StudioBackend::save_file_as(const json& file_path) {
  WindowHost* w = window.load();
  struct stat st;
  if (w == nullptr || !file_path.is_string() ||
      ::stat(file_path.get_ref<const std::string&>().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log(NO_SUCH_FILE, "error");
    return json{{"ok", false}, {"error", NO_SUCH_FILE}};
  }
  const std::string& source = file_path.get_ref<const std::string&>();

  const std::string target =
      chosen_target(w->save_dialog(name_of(source), save_filters(lower_extension(source))));
  if (target.empty()) return json{{"ok", false}};

  if (std::string error = copy_replacing(source, target); !error.empty()) {
    log(error, "error");
    return json{{"ok", false}, {"error", error}};
  }
  log("Đã lưu bản sao: " + target, "success");
  return json{{"ok", true}, {"saved_path", target}};
}

}  // namespace vemto

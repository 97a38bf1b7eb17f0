/*
 * Works out where the user's data folder and video folder lie, and copies data files into a folder
 * without replacing anything there. The path rules take the system, environment and home as
 * arguments; the functions without arguments fill these in from the running process. A copy goes
 * through a temporary file, which gets its final name only after its data is written and it is
 * closed.
 */
#include "core/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/file_io.h"

namespace vemto {

namespace {

// `system` picks the separator, not the build. On Windows a base that ends in either slash gets no
// second one.
std::string join(std::string_view system, const std::string& base, const std::string& name) {
  if (system != "Windows") return join_path(base, name);
  if (base.empty()) return name;
  const char last = base.back();
  if (last == '\\' || last == '/') return base + name;
  return base + '\\' + name;
}

// Puts `temp` in place at `dest` unless something is already there.
bool place_without_overwrite(const std::string& temp, const std::string& dest) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  // Other errors, such as an existing `dest`, end here with false. `temp` is then still there and
  // the caller must remove it.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: link() also refuses an existing name.
  if (::link(temp.c_str(), dest.c_str()) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

bool copy_one(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st;
  // fstat looks at the file already opened, so the type and times in `st` cannot belong to another
  // file put at the path meanwhile.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  std::string temp;
  int out = create_temp_beside(to, temp);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = copy_file_data(in, st, out);
  ::close(in);
  // close() stands first so that it runs even after a failed copy; an error it reports also fails
  // the copy.
  ok = ::close(out) == 0 && ok;
  ok = ok && place_without_overwrite(temp, to);
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  sync_folder(folder_of(to));
  return true;
}

}  // namespace

std::string user_data_dir_path(std::string_view system, const EnvLookup& env,
                               const std::string& home) {
  std::string base;
  if (system == "Windows") {
    auto appdata = env("APPDATA");
    // A variable set to an empty text counts as unset, here and for XDG_CONFIG_HOME below.
    base = appdata && !appdata->empty() ? *appdata : home;
  } else if (system == "Darwin") {
    base = join(system, join(system, home, "Library"), "Application Support");
  } else {
    auto xdg = env("XDG_CONFIG_HOME");
    base = xdg && !xdg->empty() ? *xdg : join(system, home, ".config");
  }
  return join(system, base, "VemtoVideo");
}

std::string system_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  return "Linux";
#endif
}

std::optional<std::string> process_env(const std::string& name) {
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::string home_folder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with `found` null when the user has no entry, so both are tested. pw_dir
  // points into `buf`; the return copies it into a string before `buf` is freed.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return "/";
}

std::string _user_data_dir() {
  std::string dir = user_data_dir_path(system_name(), process_env, home_folder());
  // The settings and histories are the user's own: a new folder is closed to others. An
  // existing one keeps the mode its owner gave it.
  if (!make_private_folder(dir, false)) {
    // Saved at once, since building the exception may change errno. A zero is replaced below so
    // that the exception never carries a success code.
    const int err = errno;
    throw std::filesystem::filesystem_error(
        "data folder", dir,
        std::error_code(err ? err : static_cast<int>(std::errc::not_a_directory),
                        std::generic_category()));
  }
  return dir;
}

std::string _default_video_dir(const std::string& home) {
  for (const char* name : {"Movies", "Videos", "Downloads"}) {
    std::string candidate = join("Linux", home, name);
    if (is_dir(candidate)) return join("Linux", candidate, "Vemto Studio");
  }
  return join("Linux", home, "Vemto Studio");
}

std::string _default_video_dir() {
  return _default_video_dir(home_folder());
}

void migrate_data_files(const std::string& script_dir, const std::string& app_dir) {
  for (const char* name : DATA_FILE_NAMES) {
    const std::string from = script_dir + "/" + name;
    const std::string to = app_dir + "/" + name;
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) continue;  // never overwrite, not even a broken link
    // stat follows links, so a link to a regular file is copied as that file's content.
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    copy_one(from, to);  // a failed copy leaves the file out; the readers use defaults
  }
}

}  // namespace vemto

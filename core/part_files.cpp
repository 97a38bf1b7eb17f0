#include "core/part_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/file_io.h"

namespace vemto {
namespace {

namespace fs = std::filesystem;

// Beside the job's file, under a hidden name that the output-folder scan never takes
// for a video (it does not end in ".mp4").
std::string part_path_for(const std::string& final_path) {
  static std::atomic<unsigned> counter{0};
  fs::path p(final_path);
  // Appended piece by piece: g++ 12 warns (-Wrestrict, a false alarm) on "." + string.
  std::string name(1, '.');
  name += p.filename().string();
  name += '.';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(counter.fetch_add(1));
  name += ".part";
  return (p.parent_path() / name).string();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

PartFile::PartFile(const std::string& final_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = part_path_for(final_path);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), path);
    }
    // Between the creation and the lock a start-up clean-up may have taken the file
    // for stale and removed it: then it is gone from the folder and a new one is made.
    struct stat st {};
    if (lock_exclusive(fd, true) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    path_ = std::move(path);
    fd_ = fd;
    return;
  }
  throw std::system_error(EEXIST, std::generic_category(), final_path);
}

PartFile::~PartFile() {
  if (fd_ >= 0) ::close(fd_);
}

int PartFile::take_write_fd() const {
  // A duplicate shares the open file and with it the lock, which lasts until every
  // descriptor of it is closed.
  return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

bool is_part_file_name(const std::string& name) {
  static constexpr std::string_view kEnd = ".part";
  if (name.size() < 2 || name.front() != '.' || !name.ends_with(kEnd)) return false;
  const std::string_view stem = std::string_view(name).substr(1, name.size() - 1 - kEnd.size());
  const size_t dash = stem.rfind('-');
  const size_t dot = stem.rfind('.', dash);
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot == 0) return false;
  return all_digits(stem.substr(dot + 1, dash - dot - 1)) && all_digits(stem.substr(dash + 1));
}

std::size_t remove_stale_part_files(const std::string& dir) {
  return remove_unheld_files(dir, is_part_file_name);
}

}  // namespace vemto

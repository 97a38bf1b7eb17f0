// The data-file reader against any file content: it never crashes, and it calls a file
// readable exactly when the text parses as one JSON value with no byte-order mark.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/data_files.h"

namespace {

std::string fuzz_file() {
  static const std::string path = [] {
    // Memory-backed where there is one: the target writes a file for every input.
    char shm[] = "/dev/shm/fuzz-data-file-XXXXXX";
    char tmp[] = "/tmp/fuzz-data-file-XXXXXX";
    char* dir = mkdtemp(shm);
    if (!dir) dir = mkdtemp(tmp);
    if (!dir) std::abort();
    return std::string(dir) + "/settings.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = fuzz_file();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  const std::string text(reinterpret_cast<const char*>(data), size);
  vemto::LoadedJson got = vemto::read_json_file(path);
  const bool bom = text.rfind("\xEF\xBB\xBF", 0) == 0;
  const bool parses = !bom && !vemto::parse_json(text).is_discarded();
  if ((got.state == vemto::FileState::Ok) != parses) std::abort();
  if (got.state == vemto::FileState::Missing) std::abort();

  vemto::json fallback = vemto::json::array();
  vemto::json loaded = vemto::load_json(path, fallback);
  if (!parses && loaded != fallback) std::abort();
  return 0;
}

// The media server's request readers against any target and Range text: byte spans stay
// inside the file, and no request names a file outside the output folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/media_files.h"
#include "core/media_request.h"

namespace {

// The second folder gives a target that climbs out of out_dir a real file to reach, so an escape
// can be noticed.
struct Folders {
  std::string out_dir;       // holds "a.mp4" and "b.png"
  std::string outside_real;  // a sibling folder with "secret.mp4"
};

// Made on the first call and reused for later inputs, so the disk is set up once per process.
const Folders& folders() {
  static const Folders f = [] {
    char root[] = "/tmp/fuzz-media-XXXXXX";
    if (!mkdtemp(root)) std::abort();
    Folders made{std::string(root) + "/out", std::string(root) + "/other"};
    ::mkdir(made.out_dir.c_str(), 0700);
    ::mkdir(made.outside_real.c_str(), 0700);
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before the folders are used.
    std::ofstream(made.out_dir + "/a.mp4") << "v";
    std::ofstream(made.out_dir + "/b.png") << "i";
    std::ofstream(made.outside_real + "/secret.mp4") << "s";
    return made;
  }();
  return f;
}

// The "/" after the prefix matters: without it "/r/out2/x" would count as inside "/r/out". The
// size test keeps that index in range and excludes the folder itself.
bool inside(const std::string& real, const std::string& folder_real) {
  return real.size() > folder_real.size() &&
         real.compare(0, folder_real.size(), folder_real) == 0 && real[folder_real.size()] == '/';
}

}  // namespace

// The input is read as eight bytes of file size, then the target up to the first line break, then
// the Range text. Without a line break the range is empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  std::string rest(reinterpret_cast<const char*>(data) + 8, size - 8);
  const std::size_t cut = rest.find('\n');
  const std::string target = rest.substr(0, cut);
  const std::string range = cut == std::string::npos ? "" : rest.substr(cut + 1);

  vemto::ByteSpan span = vemto::resolve_range(range, file_size);
  // Subtracting avoids the overflow that start + length could have; testing start first keeps the
  // subtraction from wrapping.
  if (span.start > file_size || span.length > file_size - span.start) std::abort();
  // A span not marked partial must cover the whole file.
  if (!span.partial && (span.start != 0 || span.length != file_size)) std::abort();

  const std::string path = vemto::target_path(target);
  const std::string query = vemto::target_query(target);
  (void)vemto::image_content_type(path);
  for (const char* name : {"file"}) {
    auto value = vemto::query_value(query, name);
    if (!value) continue;
    const Folders& f = folders();
    // Resolved like the candidate below, so a symbolic link above the folder cannot make the
    // prefixes differ.
    const std::string out_real = vemto::real_path_of(f.out_dir);
    for (bool video : {true, false}) {
      std::string file = vemto::media_candidate(*value, f.out_dir, video, {});
      if (file.empty()) continue;
      std::string real = vemto::real_path_of(file);
      // Only an existing file outside the folder is a failure; a path that leads nowhere is
      // accepted.
      if (!real.empty() && vemto::is_existing_file(real) && !inside(real, out_real)) std::abort();
    }
  }
  return 0;
}

// The hidden files a video download writes before the body takes the job's name. The
// download holds an exclusive advisory lock (flock) on its file from creation until the
// file has its final name, so a file of that kind that nobody holds locked belongs to a
// run that ended during a download.
#pragma once

#include <cstddef>
#include <string>

namespace vemto {

// A new part file beside `final_path`, created exclusively and held locked until the
// object is destroyed. Throws std::system_error when it cannot be created.
class PartFile {
 public:
  explicit PartFile(const std::string& final_path);
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  const std::string& path() const { return path_; }
  // A descriptor for writing the body; the lock stays with this object when it is closed.
  int take_write_fd() const;

 private:
  std::string path_;
  int fd_ = -1;
};

// True for a name that a part file may have: "." + a file name + "." + process id +
// "-" + a number + ".part".
bool is_part_file_name(const std::string& name);

// Removes the part files directly inside `dir` that no process holds locked; answers
// how many went. Nothing else in the folder is touched.
std::size_t remove_stale_part_files(const std::string& dir);

}  // namespace vemto

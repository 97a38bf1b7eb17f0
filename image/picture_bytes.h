// What image jobs do with a picture's bytes: read them out of Base64, name their kind,
// and put them into the output folder without ever replacing a file there.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vemto {

// Standard Base64 (RFC 4648 alphabet, "=" padding), strict: any other character, white
// space and line breaks included, a length that is not a multiple of four and padding
// anywhere but at the very end make it throw std::invalid_argument with the reason.
std::string base64_decode_strict(std::string_view text);

// ".png", ".jpg" or ".webp" by the leading bytes; ".png" for anything else.
const char* picture_extension(std::string_view bytes);

// A temporary picture, held open (and with it its lock, see create_temp_beside) until
// the object goes, so a start-up sweep of another run never takes it for a leftover.
class TempPicture {
 public:
  TempPicture() = default;
  TempPicture(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempPicture(TempPicture&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  TempPicture& operator=(TempPicture&& o) noexcept;
  ~TempPicture() { reset(); }

  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Lets go of the file (which stays where it is).
  void reset();

 private:
  std::string path_;
  int fd_ = -1;
};

// Writes `bytes` into a new temporary file of `dir` and flushes it to disk. Throws
// std::runtime_error (and leaves nothing behind) when that fails.
TempPicture write_temp_picture(const std::string& dir, std::string_view bytes);

// Moves `temp` onto `target` unless `target` exists. True when moved; false, with
// `temp` untouched, when `target` was there; throws std::runtime_error on other errors.
bool move_into_place(const std::string& temp, const std::string& target);

}  // namespace vemto

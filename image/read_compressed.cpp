// The picture pickers' reading: the small JPEG when the codec reads the file, else its
// bytes as they are.
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "backend/studio_backend.h"
#include "core/file_io.h"
#include "platform/read_image.h"

namespace vemto {

std::pair<std::string, std::string> StudioBackend::_read_image_compressed(const std::string& path) {
  if (auto jpeg = picture_as_small_jpeg(path)) return {"image/jpeg", std::move(*jpeg)};
  std::string bytes;
  if (!read_whole_file(path, bytes)) {
    int err = errno;
    throw std::system_error(err, std::generic_category());
  }
  return {mime_type_for_name(path), std::move(bytes)};
}

}  // namespace vemto

// The strict Base64 reader of service pictures against any text: it accepts only
// well-formed text, whose bytes write back to text of the same length.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/logo.h"
#include "image/picture_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  try {
    bytes = vemto::base64_decode_strict(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (text.size() % 4 != 0 || text.find_first_of(" \r\n\t-_") != std::string::npos) std::abort();
  const std::string again = vemto::base64_encode(bytes);
  if (again.size() != text.size() || vemto::base64_decode_strict(again) != bytes) std::abort();
  (void)vemto::picture_extension(bytes);
  return 0;
}

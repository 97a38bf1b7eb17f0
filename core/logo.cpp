/*
 * Finds the logo image on disk and turns its bytes into a Base64 data address. The type in the
 * address follows the file name, not the content.
 */
#include "core/logo.h"

#include "core/constants.h"
#include "core/file_io.h"

namespace vemto {

std::string base64_encode(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Without the cast a signed char from 0x80 up would turn negative and spoil the other bits of
  // the group.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==", "Ma"
  // becomes "TWE=".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string _logo_data_uri(const std::string& res_dir, const std::string& script_dir) {
  for (const char* name : {"icon.png", "logo_src.jpg"}) {
    std::string path = res_dir + "/" + name;
    if (!is_regular_file(path)) path = script_dir + "/" + name;
    if (!is_regular_file(path)) continue;
    std::string bytes;
    // A file that is found but cannot be read moves the search on to the next name.
    if (!read_whole_file(path, bytes)) continue;
    const std::string n = name;
    const char* mime = n.ends_with(".png") ? "image/png" : "image/jpeg";
    return std::string("data:") + mime + ";base64," + base64_encode(bytes);
  }
  return "";
}

std::string _logo_data_uri() {
  return _logo_data_uri(RES_DIR, SCRIPT_DIR);
}

}  // namespace vemto

/*
 * Carries a generated picture from Base64 text to a file: the text is decoded, the leading bytes
 * choose the extension, the bytes go to a temporary file, and that file is then published under
 * its final name. TempPicture owns the descriptor from the write until reset() or destruction.
 * Failures are thrown, except a taken target name, which move_into_place returns as false so that
 * claim_name can try the next one.
 */
#include "image/picture_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file_io.h"

namespace vemto {
namespace {

constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> t{};
  // -1 marks a character outside the alphabet; a zero left by the initialisation would read as
  // "A".
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}

std::string char_name(unsigned char c) {
  if (c >= 0x21 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", c);
  return buf;
}

bool starts_with(std::string_view s, std::string_view p, std::size_t at = 0) {
  return s.size() >= at + p.size() && s.substr(at, p.size()) == p;
}

}  // namespace

std::string base64_decode_strict(std::string_view text) {
  static constexpr auto table = decode_table();
  if (text.size() % 4 != 0)
    throw std::invalid_argument("Base64 không hợp lệ: độ dài " + std::to_string(text.size()) +
                                " không chia hết cho 4");
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  // Each character adds 6 bits and a byte leaves once 8 are there: "QUI=" gives 16, 20 and 8, so
  // 65 after the second and 66 after the third, which is "AB". Padding is cut off beforehand, so a
  // "=" met here is misplaced.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const int v = table[c];
    if (v < 0) {
      const std::string what = c == '=' ? "dấu '=' đặt sai chỗ" : "ký tự " + char_name(c);
      throw std::invalid_argument("Base64 không hợp lệ: " + what + " ở vị trí " +
                                  std::to_string(i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

const char* picture_extension(std::string_view b) {
  if (starts_with(b, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ".png";
  if (starts_with(b, "\xFF\xD8\xFF")) return ".jpg";
  // The four bytes between the two marks hold the RIFF size, so they are skipped.
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return ".webp";
  return ".png";
}

TempPicture& TempPicture::operator=(TempPicture&& o) noexcept {
  if (this != &o) {
    reset();
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// image_worker takes an empty path as nothing left to unlink, so the path goes with the
// descriptor.
void TempPicture::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

TempPicture write_temp_picture(const std::string& dir, std::string_view bytes) {
  std::string temp;
  // The temporary name ends in neither picture extension, so the gallery never lists a
  // half-written picture.
  const int fd = create_temp_beside(join_path(dir, "vemto_img"), temp);
  if (fd < 0) throw std::runtime_error(dir + ": " + std::strerror(errno));
  if (!write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) {
    // Kept before the clean-up, since unlink and close may overwrite errno.
    const int why = errno;
    ::unlink(temp.c_str());
    ::close(fd);
    throw std::runtime_error(temp + ": " + std::strerror(why));
  }
  return TempPicture(std::move(temp), fd);
}

bool move_into_place(const std::string& temp, const std::string& target) {
  const int err = publish_file(temp, target, false);
  if (err == EEXIST) return false;
  if (err != 0) throw std::runtime_error(target + ": " + std::strerror(err));
  return true;
}

}  // namespace vemto

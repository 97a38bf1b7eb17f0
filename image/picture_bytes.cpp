#include "image/picture_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/file_io.h"

namespace vemto {
namespace {

std::atomic<std::time_t> fixed_clock{0};

constexpr std::array<signed char, 256> decode_table() {
  std::array<signed char, 256> t{};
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
  if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) return ".webp";
  return ".png";
}

std::string write_temp_picture(const std::string& dir, std::string_view bytes) {
  std::string temp;
  // The temporary name ends in neither picture extension, so the gallery never lists a
  // half-written picture.
  const int fd = create_temp_beside(join_path(dir, "vemto_img"), temp);
  if (fd < 0) throw std::runtime_error(dir + ": " + std::strerror(errno));
  const bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 || !ok) {
    const int why = ok ? errno : err;
    ::unlink(temp.c_str());
    throw std::runtime_error(temp + ": " + std::strerror(why));
  }
  return temp;
}

bool move_into_place(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST) return false;
  // File systems without the no-replace rename: a new link fails just the same when
  // the name is taken.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    throw std::runtime_error(target + ": " + std::strerror(errno));
  if (::link(temp.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw std::runtime_error(target + ": " + std::strerror(errno));
  }
  ::unlink(temp.c_str());
  return true;
}

std::time_t image_clock_now() {
  const std::time_t t = fixed_clock.load();
  return t != 0 ? t : std::time(nullptr);
}

void fix_image_clock(std::time_t t) {
  fixed_clock.store(t);
}

}  // namespace vemto

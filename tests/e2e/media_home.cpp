/*
 * Builds PNG pictures in memory and lays media files, settings and job histories on disk for a
 * scratch home. A picture starts as raw RGB rows, is wrapped in an uncompressed zlib stream, and
 * is then framed in checksummed chunks, so no image or compression library is needed. The entry
 * builders only return JSON; nothing reaches the disk until the arrays holding them are written
 * out. An image entry reads its file's size, so that file must be written first.
 */
#include "tests/e2e/media_home.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vemto::e2e {

namespace {

namespace fs = std::filesystem;

// The table holds the result of eight shift steps for each byte value, so the loop handles a whole
// byte per lookup. It is built once, on the first call.
std::uint32_t crc32(const std::string& bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  // Most significant byte first, as PNG and the zlib trailer require; 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// The checksum covers the type and the data but not the length, which counts the data alone.
void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type) + data;
  png += typed;
  put32(png, crc32(typed));
}

// zlib with stored (uncompressed) blocks: valid for every decoder and simple to write.
std::string zlib_stored(const std::string& raw) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  do {
    // A stored block's length field has 16 bits, so 70000 bytes become blocks of 65535 and 4465,
    // the second marked last. Empty input still gets one final block, because the loop tests at
    // its end.
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - pos);
    const bool last = pos + n == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    // Length and its complement go low byte first, unlike the trailing Adler-32 checksum.
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out.append(raw, pos, n);
    pos += n;
  } while (pos < raw.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put32(out, (b << 16) | a);
  return out;
}

}  // namespace

std::string png_bytes(int width, int height, unsigned from, unsigned to) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      const double t = width > 1 ? static_cast<double>(x) / (width - 1) : 0.0;
      // Brightness rises from 0.75 in the top row to 1 in the bottom one. Black to white at width
      // 3 gives the top middle pixel 127.5 * 0.75, stored as 95.
      const double shade = 0.75 + 0.25 * (height > 1 ? static_cast<double>(y) / (height - 1) : 0);
      for (int shift = 16; shift >= 0; shift -= 8) {
        const double a = (from >> shift) & 0xFF, b = (to >> shift) & 0xFF;
        raw += static_cast<char>(static_cast<int>((a + (b - a) * t) * shade) & 0xFF);
      }
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  // The explicit length keeps the zero bytes, which would otherwise end the string early.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

void write_bytes(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_studio_data(const ScratchHome& home, const std::string& out_dir,
                       const json& video_history, const json& image_history) {
  const std::string dir = home.data_folder();
  write_bytes(dir + "/vemto_video_config.json", json{{"out_dir", out_dir}}.dump(2));
  write_bytes(dir + "/vemto_video_jobs.json", video_history.dump(2));
  write_bytes(dir + "/vemto_image_jobs.json", image_history.dump(2));
}

json video_entry(const std::string& id, const std::string& status, int progress,
                 const std::string& time, const std::string& prompt, const std::string& file_path) {
  json e{{"id", id},
         {"type", "video"},
         {"model", "seedance-2.0-fast"},
         {"seconds", "10"},
         {"aspect_ratio", "16:9"},
         {"status", status},
         {"progress", progress},
         {"time", time},
         {"prompt", prompt}};
  // Without a saved file the key is absent, not empty.
  if (!file_path.empty()) e["file_path"] = file_path;
  return e;
}

json image_entry(const std::string& id, const std::string& time, const std::string& prompt,
                 const std::string& size, const std::string& file_path) {
  // Throws when the file is missing. The size is rounded to one decimal: 1500 bytes is 1.46 KB,
  // recorded as 1.5.
  const double kb = static_cast<double>(fs::file_size(file_path)) / 1024.0;
  return json{{"id", id},
              {"type", "image"},
              {"model", "req/gpt-image-2"},
              {"size", size},
              {"mode", "text_to_image"},
              {"prompt", prompt},
              {"file_path", file_path},
              {"file_name", fs::path(file_path).filename().string()},
              {"file_size_kb", static_cast<double>(static_cast<long long>(kb * 10 + 0.5)) / 10},
              {"time", time},
              {"image_url", ""}};
}

}  // namespace vemto::e2e

// Picture reading as the pickers do it: a 6000 x 4000 JPEG shrunk to 1920 px at quality
// 90, against libvips' own `vipsthumbnail` and ImageMagick's `convert -resize` on the same
// file in the same run; and the peak memory of reading a 20,000 x 20,000 PNG beside the
// size of its decoded pixels. Needs vipsthumbnail (libvips-tools) and ImageMagick.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/studio_backend.h"
#include "bench/figure.h"
#include "bench/timing.h"

namespace fs = std::filesystem;
using vemto::StudioBackend;

namespace {

constexpr int RUNS = 7;

using vemto::bench::median;
using vemto::bench::millis;

// Names are tried in order of preference, each over the whole of PATH, so an earlier name in the
// last directory beats a later name in the first. Returns an empty string when none is executable,
// which callers take as not installed.
std::string on_path(std::initializer_list<const char*> names) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (const char* name : names) {
    std::size_t start = 0;
    // The bound is inclusive so that an empty last entry still gets its turn: for "/a:" the size
    // is 3, the second pass starts at 3 and tests the bare name, relative to the current
    // directory. For "/a:/b" start goes 0, 3, 6 and the loop ends.
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
  }
  return "";
}

// A photo-like picture: smooth colour ramps with grain, so the JPEG has real work to do.
bool make_photo(const fs::path& path, int w, int h, const char* options) {
  // All start null because a failed step skips the later ones, and the clean-up releases just
  // those that were set.
  VipsImage *xyz = nullptr, *bands[3] = {}, *ramps = nullptr, *noise = nullptr, *sum = nullptr,
            *out = nullptr;
  bool ok = vips_xyz(&xyz, w, h, nullptr) == 0;
  // Scales each coordinate to the 8-bit range: at a width of 6000 the factor is 0.0425, so the
  // last column, 5999, gives about 254.96.
  double a = 255.0 / w, b = 255.0 / h;
  VipsImage *x = nullptr, *y = nullptr, *xy = nullptr;
  ok = ok && vips_extract_band(xyz, &x, 0, nullptr) == 0 &&
       vips_extract_band(xyz, &y, 1, nullptr) == 0 && vips_add(x, y, &xy, nullptr) == 0;
  ok = ok && vips_linear1(x, &bands[0], a, 0, nullptr) == 0 &&
       vips_linear1(y, &bands[1], b, 0, nullptr) == 0 &&
       vips_linear1(xy, &bands[2], 255.0 / (w + h), 0, nullptr) == 0;
  // The one-band noise is added to all three bands alike, and the cast clips sums that the grain
  // pushes below 0 or above 255.
  ok = ok && vips_bandjoin(bands, &ramps, 3, nullptr) == 0 &&
       vips_gaussnoise(&noise, w, h, "mean", 0.0, "sigma", 12.0, nullptr) == 0 &&
       vips_add(ramps, noise, &sum, nullptr) == 0 && vips_cast_uchar(sum, &out, nullptr) == 0;
  if (ok) {
    VipsImage* tagged = nullptr;
    // The options are libvips' own file name suffix, such as "[Q=92]", so they must follow the
    // extension directly.
    ok = vips_copy(out, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
         vips_image_write_to_file(tagged, (path.string() + options).c_str(), nullptr) == 0;
    if (tagged) g_object_unref(tagged);
  }
  // libvips images hold references to their inputs, so the order of release does not matter.
  for (VipsImage* i : {xyz, x, y, xy, bands[0], bands[1], bands[2], ramps, noise, sum, out})
    if (i) g_object_unref(i);
  return ok;
}

// A negative figure means that no reading was obtained.
struct ReadCost {
  double vips_peak_mb = -1, rss_peak_mb = -1;
};

// The read in a fresh process (this program again), since both figures are peaks over a
// process's life.
ReadCost cost_of_read(const fs::path& picture) {
  ReadCost c;
  // The parent's pid is written out because /proc/self would be resolved in the shell that popen
  // starts, and would name that shell.
  std::string cmd =
      "'/proc/" + std::to_string(::getpid()) + "/exe' --read '" + picture.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return c;
  // A partial parse may have filled the first figure, so both go back to -1 together.
  if (std::fscanf(p, "%lf %lf", &c.vips_peak_mb, &c.rss_peak_mb) != 2) c = {};
  ::pclose(p);
  return c;
}

int read_once(const char* path) {
  if (VIPS_INIT("bench_image_read") != 0) return 2;
  StudioBackend::_read_image_compressed(path);
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // cost_of_read parses the first two numbers on stdout, so nothing may be printed ahead of them.
  // The divisors differ because libvips counts bytes and Linux gives ru_maxrss in kilobytes.
  std::printf("%.1f %.1f\n", vips_tracked_get_mem_highwater() / 1e6, ru.ru_maxrss / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child started by cost_of_read must leave here, before any test picture is made, or its
  // peaks would include that work.
  if (argc == 3 && std::string(argv[1]) == "--read") return read_once(argv[2]);
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/vemto_bench_image_XXXXXX";
  fs::path root = mkdtemp(tmpl);
  const fs::path photo = root / "photo.jpg";
  if (!make_photo(photo, 6000, 4000, "[Q=92]")) {
    std::fprintf(stderr, "could not make the test photo: %s\n", vips_error_buffer());
    return 1;
  }

  std::vector<double> ours;
  std::size_t bytes = 0;
  for (int i = 0; i < RUNS; ++i)
    ours.push_back(
        millis([&] { bytes = StudioBackend::_read_image_compressed(photo).second.size(); }));
  std::printf("image_read jpeg 6000x4000 -> 1920 q90: studio %.1f ms (median of %d, %zu KB out)\n",
              median(ours), RUNS, bytes / 1024);

  auto run_tool = [&](const char* label, const std::string& cmd) {
    std::vector<double> t;
    for (int i = 0; i < RUNS; ++i)
      t.push_back(millis([&] {
        if (std::system(cmd.c_str()) != 0) t.clear();
      }));
    if (t.size() != RUNS) {
      std::printf("image_read %s: failed (%s)\n", label, cmd.c_str());
      return;
    }
    // A ratio below 1 means the studio was faster: 120 ms against 150 ms prints 0.80.
    std::printf("image_read %s %.1f ms, studio/%s = %.2f (the tool's time includes its start)\n",
                label, median(t), label, median(ours) / median(t));
    vemto::bench::figure_info(std::string("image_read: shrink a 6000x4000 JPEG vs ") + label,
                              median(ours), "ms", median(t));
  };
  const std::string out = (root / "out.jpg").string();
  if (std::string vt = on_path({"vipsthumbnail"}); !vt.empty())
    run_tool("vipsthumbnail",
             "'" + vt + "' '" + photo.string() + "' -s 1920 -o '" + out + "[Q=90]'");
  else
    std::printf("image_read vipsthumbnail: not installed (libvips-tools)\n");
  if (std::string im = on_path({"magick", "convert-im6.q16", "convert"}); !im.empty())
    run_tool("convert",
             "'" + im + "' '" + photo.string() + "' -resize 1920x1920 -quality 90 '" + out + "'");
  else
    std::printf("image_read convert: not installed (imagemagick)\n");

  // Memory: the huge PNG against a tiny one (the program's own libraries).
  const fs::path tiny = root / "tiny.png", poster = root / "poster.png";
  if (make_photo(tiny, 8, 8, "") && make_photo(poster, 20000, 20000, "[compression=1]")) {
    // Subtracting the tiny picture's peak leaves what the large one adds; its decoded size is
    // 20000 x 20000 x 3 bytes, or 1200 MB.
    ReadCost base = cost_of_read(tiny), big = cost_of_read(poster);
    std::printf(
        "image_read png 20000x20000: peak resident %.0f MB over the %.0f MB baseline, libvips "
        "peak %.0f MB, decoded size %.0f MB (ratio %.3f)\n",
        big.rss_peak_mb - base.rss_peak_mb, base.rss_peak_mb, big.vips_peak_mb,
        20000.0 * 20000 * 3 / 1e6,
        (big.rss_peak_mb - base.rss_peak_mb) / (20000.0 * 20000 * 3 / 1e6));
    vemto::bench::figure_info("image_read: peak memory of a 20000x20000 PNG vs its decoded size",
                              big.rss_peak_mb - base.rss_peak_mb, "MB", 20000.0 * 20000 * 3 / 1e6);
  }
  // The error_code overload keeps a failed clean-up from throwing after the figures are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

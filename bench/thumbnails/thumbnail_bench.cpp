// Gallery thumbnails: what a card decodes with them against the whole picture, how long the
// worker takes to make one (2048 x 2048 JPEG and PNG, against libvips' own vipsthumbnail on
// the same file), the peak memory of making one of a 20,000 x 20,000 picture, and what a
// made one costs the media server per request. Needs vipsthumbnail (libvips-tools) for the
// reference.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/figure.h"
#include "bench/timing.h"
#include "image/thumbnail_cache.h"
#include "platform/read_image.h"

namespace fs = std::filesystem;
using vemto::bench::median;
using vemto::bench::millis;

namespace {

// Makes its own test pictures in a temporary folder, measures thumbnails on them step by step and
// hands each result to the figure helpers. The program plays two roles: a normal start runs the
// whole sequence, while a start with --peak makes at most one thumbnail, prints its own peak
// memory and ends, and the normal run reads that number back through a pipe. Repeated timings are
// reduced to the median of RUNS. The last part depends on order: the queued copies must be
// finished by the cache's worker before the per-request timing, which asks for those same copies
// again.
constexpr int RUNS = 7;

// A photo-like picture: colour ramps with grain, so the codecs have real work to do.
bool make_photo(const fs::path& path, int w, int h, const char* options) {
  // All start as null because the chain below stops at its first failure, and the cleanup then has
  // to tell the images that were made from those that were not.
  VipsImage *xyz = nullptr, *x = nullptr, *y = nullptr, *xy = nullptr, *bands[3] = {},
            *ramps = nullptr, *noise = nullptr, *sum = nullptr, *out = nullptr, *tagged = nullptr;
  // Each vips call returns 0 on success. The ramps scale a coordinate to just under 255: at w =
  // 2048 the last column gives 2047 * 255 / 2048, about 254.9. The noise has one band, so all
  // three colours get the same grain, and the cast to uchar clips what it pushes below 0 or above
  // 255. The options are a bracketed suffix on the file name, which vips reads as settings for the
  // saver.
  bool ok = vips_xyz(&xyz, w, h, nullptr) == 0 && vips_extract_band(xyz, &x, 0, nullptr) == 0 &&
            vips_extract_band(xyz, &y, 1, nullptr) == 0 && vips_add(x, y, &xy, nullptr) == 0 &&
            vips_linear1(x, &bands[0], 255.0 / w, 0, nullptr) == 0 &&
            vips_linear1(y, &bands[1], 255.0 / h, 0, nullptr) == 0 &&
            vips_linear1(xy, &bands[2], 255.0 / (w + h), 0, nullptr) == 0 &&
            vips_bandjoin(bands, &ramps, 3, nullptr) == 0 &&
            vips_gaussnoise(&noise, w, h, "mean", 0.0, "sigma", 12.0, nullptr) == 0 &&
            vips_add(ramps, noise, &sum, nullptr) == 0 &&
            vips_cast_uchar(sum, &out, nullptr) == 0 &&
            vips_copy(out, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) == 0 &&
            vips_image_write_to_file(tagged, (path.string() + options).c_str(), nullptr) == 0;
  // Drops this function's references on success and failure alike.
  for (VipsImage* i : {xyz, x, y, xy, bands[0], bands[1], bands[2], ramps, noise, sum, out, tagged})
    if (i) g_object_unref(i);
  return ok;
}

std::string on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  std::size_t start = 0;
  // The comparison is <= so that an empty last entry is still tried. With "/a:" the second round
  // starts at 3, equal to the size, and looks for the bare name in the current directory; an unset
  // PATH gives that one round too.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

std::pair<int, int> size_of(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  // Bytes that vips can't open as an image count as 0x0, so a failed thumbnail shows up as a zero
  // size in the figures.
  if (img == nullptr) return {0, 0};
  std::pair<int, int> wh{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return wh;
}

// Peak resident growth of making one thumbnail, in a fresh process (this program again).
double peak_mb_of_making(const fs::path& picture) {
  // The pid is spelled out because popen goes through a shell: /proc/self there would mean the
  // shell's own process, not this program.
  const std::string self = "'/proc/" + std::to_string(::getpid()) + "/exe' ";
  auto run = [&](const std::string& args) {
    double mb = -1;
    FILE* p = ::popen((self + args).c_str(), "r");
    if (p == nullptr) return mb;
    // A child that fails prints no number, so the read fails and the result is -1.
    if (std::fscanf(p, "%lf", &mb) != 1) mb = -1;
    ::pclose(p);
    return mb;
  };
  // The quoted empty argument still counts as an argument, so the child sees argc == 3 and takes
  // the --peak branch.
  const double base = run("--peak ''");
  const double made = run("--peak '" + picture.string() + "'");
  // The baseline takes out what the program and codec need before any picture is decoded: 30 at
  // rest and 75 after making one gives 45. If either child failed the answer is -1, not a
  // difference.
  return base < 0 || made < 0 ? -1 : made - base;
}

// With an empty path, the codec is loaded and started but makes nothing: the baseline.
int peak_once(const char* path) {
  const bool made = vemto::picture_thumbnail(*path ? path : "/nonexistent").has_value();
  if (*path && !made) return 2;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
  std::printf("%.1f\n", ru.ru_maxrss / 1024.0);
  return 0;
}

void making(const char* label, const fs::path& picture, const fs::path& root,
            const std::string& vipsthumbnail) {
  std::vector<double> ours;
  std::string bytes;
  for (int i = 0; i < RUNS; ++i)
    ours.push_back(millis([&] { bytes = vemto::picture_thumbnail(picture).value_or(""); }));
  const auto [w, h] = size_of(bytes);
  std::printf("thumbnails %s: made in %.1f ms (median of %d), %dx%d, %zu KB from %ju KB\n", label,
              median(ours), RUNS, w, h, bytes.size() / 1024,
              static_cast<std::uintmax_t>(fs::file_size(picture) / 1024));
  // With no reference program the figure is still recorded, just with nothing to compare it to.
  if (vipsthumbnail.empty()) {
    vemto::bench::figure_info(std::string("thumbnails: make one of a ") + label, median(ours),
                              "ms");
    return;
  }
  // The single quotes keep each path one word for the shell, and also stop it from reading the
  // brackets as a file pattern.
  const std::string cmd = "'" + vipsthumbnail + "' '" + picture.string() + "' -s 480x240 -o '" +
                          (root / "ref.jpg").string() + "[Q=85]'";
  std::vector<double> ref;
  for (int i = 0; i < RUNS; ++i)
    ref.push_back(millis([&] {
      if (std::system(cmd.c_str()) != 0) ref.clear();
    }));
  vemto::bench::figure_info(std::string("thumbnails: make one of a ") + label +
                                " vs vipsthumbnail (its time includes its start)",
                            median(ours), "ms", ref.size() == RUNS ? median(ref) : -1);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the vips start and the making of pictures, so that their memory is not part of
  // the peak the child reports.
  if (argc == 3 && std::string(argv[1]) == "--peak") return peak_once(argv[2]);
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vemto_bench_thumbs_XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path jpeg = root / "photo.jpg", png = root / "photo.png", huge = root / "huge.jpg";
  if (!make_photo(jpeg, 2048, 2048, "[Q=90]") || !make_photo(png, 2048, 2048, "") ||
      !make_photo(huge, 20000, 20000, "[Q=85]")) {
    std::fprintf(stderr, "could not make the pictures: %s\n", vips_error_buffer());
    return 1;
  }

  // What the web view decodes for one card: 4 bytes a pixel.
  const std::string small = vemto::picture_thumbnail(jpeg).value_or("");
  const auto [tw, th] = size_of(small);
  // The whole picture is 2048 * 2048 * 4 bytes, about 16.8 MB; a 240x240 thumbnail would be about
  // 0.23 MB, a ratio near 0.014.
  vemto::bench::figure_ratio("thumbnails: pixels a card of a 2048x2048 picture decodes vs whole",
                             static_cast<double>(tw) * th * 4 / 1e6, 2048.0 * 2048 * 4 / 1e6, "MB",
                             true, 0.1);
  const auto [hw, hh] = size_of(vemto::picture_thumbnail(huge).value_or(""));
  vemto::bench::figure_ratio("thumbnails: pixels a card of a 20000x20000 picture decodes vs whole",
                             static_cast<double>(hw) * hh * 4 / 1e6, 20000.0 * 20000 * 4 / 1e6,
                             "MB", true, 0.001);

  const std::string vt = on_path("vipsthumbnail");
  if (vt.empty()) std::printf("thumbnails vipsthumbnail: not installed (libvips-tools)\n");
  making("2048x2048 JPEG", jpeg, root, vt);
  making("2048x2048 PNG", png, root, vt);
  making("20000x20000 JPEG", huge, root, vt);
  const double peak = peak_mb_of_making(huge);
  // Three bytes a pixel here, one for each colour band, so the reference is 1200 MB; the web
  // view's four bytes above make 1600 MB of the same picture.
  vemto::bench::figure_info(
      "thumbnails: peak memory of making one of a 20000x20000 JPEG vs its decoded size", peak, "MB",
      20000.0 * 20000 * 3 / 1e6);

  // The worker over many pictures, as a scrolled gallery queues them.
  constexpr int kMany = 40;
  std::vector<fs::path> many;
  for (int i = 0; i < kMany; ++i) {
    many.push_back(root / ("copy" + std::to_string(i) + ".jpg"));
    fs::copy_file(jpeg, many.back());
  }
  vemto::ThumbnailCache cache((root / "cache").string(), {}, kMany);
  // Follows one request: open the picture, stat it and ask the cache. A descriptor of 0 or more
  // means the thumbnail was found, and it is the caller's to close.
  auto ask = [&](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(fd, &st);
    const vemto::ThumbnailCache::Found f = cache.find(fd, st);
    if (f.fd >= 0) ::close(f.fd);
    ::close(fd);
    return f.fd >= 0;
  };
  // The clock starts before the first request, so the time covers queueing as well as making. It
  // is wall time shared out over the pictures: 2000 ms for 40 is 50 ms each.
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& p : many) ask(p);
  cache.wait_idle(std::chrono::minutes(10));
  const double per_picture = vemto::bench::ms_since(t0) / kMany;
  vemto::bench::figure_info("thumbnails: worker time per 2048x2048 JPEG over 40 queued",
                            per_picture, "ms");

  // A made thumbnail's cost per request: open, check and answer from the cache, against
  // opening and checking the picture itself, which every request does anyway.
  std::vector<double> hit, plain;
  constexpr int kAsks = 2000;
  for (int r = 0; r < RUNS; ++r) {
    // Milliseconds for 2000 requests become microseconds for one: 40 ms * 1000 / 2000 is 20 us.
    // Each of the 40 copies is asked for 50 times in a run.
    hit.push_back(millis([&] {
                    for (int i = 0; i < kAsks; ++i) ask(many[i % kMany]);
                  }) *
                  1000 / kAsks);
    // The same files in the same order without the cache. The request above includes this open and
    // stat too, so the gap between the two is what the cache adds.
    plain.push_back(millis([&] {
                      for (int i = 0; i < kAsks; ++i) {
                        const int fd = ::open(many[i % kMany].c_str(), O_RDONLY | O_CLOEXEC);
                        struct stat st {};
                        ::fstat(fd, &st);
                        ::close(fd);
                      }
                    }) *
                    1000 / kAsks);
  }
  vemto::bench::figure_info("thumbnails: request cost of a made one vs opening the picture",
                            median(hit), "us", median(plain));

  std::error_code ec;
  // The error_code form keeps a failed cleanup from throwing after the figures are already
  // reported.
  fs::remove_all(root, ec);
  return 0;
}

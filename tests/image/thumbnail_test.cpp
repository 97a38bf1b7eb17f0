// Gallery thumbnails: what the codec makes of each kind of picture, what it refuses, and
// how the cache names, makes, keeps and falls back.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "core/file_io.h"
#include "image/thumbnail_cache.h"
#include "platform/picture_module.h"
#include "platform/read_image.h"
#include "support/temp_dir.h"
#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(120);
constexpr auto kShortMake = std::chrono::milliseconds(20);

class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (VIPS_INIT("test_thumbnail") != 0) FAIL() << "libvips did not start";
  }
  fs::path pics() const { return dir_.path(); }
  std::string cache_dir() const { return dir_.str("cache"); }

  static std::string bytes_of(const fs::path& p) {
    std::string out;
    read_whole_file(p.string(), out);
    return out;
  }
  static void write(const fs::path& p, const std::string& data) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  }
  static struct stat status(int fd) {
    struct stat st {};
    fstat(fd, &st);
    return st;
  }
  // What the cache answers for the file at `p`, as the media server asks it: by an open
  // descriptor. The thumbnail's bytes, or nullopt when there is none yet.
  static std::optional<std::string> look_up(ThumbnailCache& cache, const fs::path& p,
                                            std::string* type = nullptr) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << p;
    const ThumbnailCache::Found f = cache.find(fd, status(fd));
    ::close(fd);
    if (f.fd < 0) return std::nullopt;
    std::string out;
    read_all(f.fd, out);
    EXPECT_EQ(out.size(), f.size);
    ::close(f.fd);
    if (type) *type = f.type;
    return out;
  }
  std::vector<std::string> cache_names() const {
    std::vector<std::string> out;
    if (!fs::exists(cache_dir())) return out;
    for (const auto& e : fs::directory_iterator(cache_dir()))
      out.push_back(e.path().filename().string());
    return out;
  }

  TempDir dir_{"thumbnail_test"};
};

// ---- the codec ----------------------------------------------------------------------

// The shrunk picture covers the card's box as the card shows it (cover), is never enlarged,
// keeps transparency, and is turned as its orientation tag says.
TEST_F(ThumbnailTest, PicturesShrinkToCoverTheCardsBox) {
  struct Case {
    const char* name;
    const char* options;
    int w, h;
    std::vector<double> colour;
    int orientation;  // 0: no tag
    int want_w, want_h, want_bands;
    const char* want_type;
  } cases[] = {
      // Higher than half their width: only the middle strip of the box's shape is kept.
      {"square.png", "", 1024, 1024, {200, 30, 30}, 0, 480, 240, 3, "image/jpeg"},
      {"square.jpg", "[Q=90]", 2048, 2048, {30, 200, 30}, 0, 480, 240, 3, "image/jpeg"},
      {"tall.webp", "", 600, 1200, {90, 90, 90}, 0, 480, 240, 3, "image/jpeg"},
      {"small.png", "", 300, 200, {1, 2, 3}, 0, 300, 150, 3, "image/jpeg"},
      // Its strip is less than a row high: one row is kept.
      {"thin.png", "", 1, 1000, {1, 2, 3}, 0, 1, 1, 3, "image/jpeg"},
      {"grey.png", "", 1000, 1000, {128}, 0, 480, 240, 3, "image/jpeg"},
      {"wide.jpg", "", 4000, 1000, {10, 10, 200}, 0, 960, 240, 3, "image/jpeg"},
      {"clear.png", "", 1000, 500, {255, 0, 0, 0}, 0, 480, 240, 4, "image/png"},
      {"grey_alpha.png", "", 1000, 500, {70, 255}, 0, 480, 240, 4, "image/png"},
      // Stored 3000 x 1000 (it would be 720 x 240), shown 1000 x 3000.
      {"turned.jpg", "", 3000, 1000, {50, 60, 70}, 6, 480, 240, 3, "image/jpeg"},
      // A very long strip keeps at most four boxes of pixels.
      {"strip.png", "", 20000, 100, {9, 9, 9}, 0, 9600, 48, 3, "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VipsImage* img = solid(c.w, c.h, c.colour);
    if (c.orientation != 0) vips_image_set_int(img, VIPS_META_ORIENTATION, c.orientation);
    save_picture(img, pics() / c.name, c.options);
    const auto bytes = picture_thumbnail((pics() / c.name).string());
    ASSERT_TRUE(bytes.has_value());
    EXPECT_STREQ(thumbnail_type(bytes->substr(0, 8), bytes->substr(bytes->size() - 12)),
                 c.want_type);
    const Decoded d = decode(*bytes);
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
    EXPECT_EQ(d.bands, c.want_bands);
    EXPECT_FALSE(d.has_orientation);
    ASSERT_EQ(d.centre.size(), static_cast<std::size_t>(c.want_bands));
    if (c.want_bands == 4) {
      EXPECT_EQ(d.centre[3], c.colour.back());  // alpha as it was
    }
    if (c.want_bands == 3 && c.colour.size() == 3) {
      EXPECT_NEAR(d.centre[0], c.colour[0], 3);
    }
  }
}

// Stripes of colour, one after the other along `direction`: {length, colour} each.
VipsImage* striped(int across, VipsDirection direction,
                   const std::vector<std::pair<int, std::vector<double>>>& stripes) {
  VipsImage* out = nullptr;
  for (const auto& [length, colour] : stripes) {
    VipsImage* part = direction == VIPS_DIRECTION_VERTICAL ? solid(across, length, colour)
                                                           : solid(length, across, colour);
    if (out == nullptr) {
      out = part;
      continue;
    }
    VipsImage* joined = nullptr;
    vips_join(out, part, &joined, direction, nullptr);
    g_object_unref(out);
    g_object_unref(part);
    out = joined;
  }
  return out;
}

std::vector<double> pixel_at(const std::string& bytes, int x, int y) {
  std::vector<double> out;
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (img == nullptr) return out;
  double* px = nullptr;
  int n = 0;
  if (vips_getpoint(img, &px, &n, x, y, nullptr) == 0) {
    out.assign(px, px + n);
    g_free(px);
  }
  g_object_unref(img);
  return out;
}

// The card shows the middle of its picture, never less than a strip of the box's shape:
// the thumbnail keeps that strip of a high picture whole, and all of a wide one.
TEST_F(ThumbnailTest, TheStripTheCardShowsIsKept) {
  const std::vector<double> red{220, 20, 20}, green{20, 200, 20}, blue{20, 20, 220};
  struct Case {
    const char* name;
    VipsImage* (*make)(const std::vector<double>&, const std::vector<double>&,
                       const std::vector<double>&);
    int want_w, want_h;
    // Where the thumbnail's first and last pixels are read, and the colours they must have.
    bool along_rows;
    const std::vector<double>* first;
    const std::vector<double>* last;
  } cases[] = {
      // Rows 750 to 1250 are the strip: all green, red and blue rows are left out.
      {"high.png",
       [](const auto& r, const auto& g, const auto& b) {
         return striped(1000, VIPS_DIRECTION_VERTICAL, {{600, r}, {800, g}, {600, b}});
       },
       480, 240, true, &green, &green},
      {"wide.png",
       [](const auto& r, const auto& g, const auto& b) {
         return striped(1000, VIPS_DIRECTION_HORIZONTAL, {{1000, r}, {2000, g}, {1000, b}});
       },
       960, 240, false, &red, &blue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_picture(c.make(red, green, blue), pics() / c.name);
    const auto bytes = picture_thumbnail((pics() / c.name).string());
    ASSERT_TRUE(bytes.has_value());
    const Decoded d = decode(*bytes);
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
    const auto first =
        c.along_rows ? pixel_at(*bytes, d.width / 2, 0) : pixel_at(*bytes, 0, d.height / 2);
    const auto last = c.along_rows ? pixel_at(*bytes, d.width / 2, d.height - 1)
                                   : pixel_at(*bytes, d.width - 1, d.height / 2);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(last.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(first[i], (*c.first)[i], 12) << "first, band " << i;
      EXPECT_NEAR(last[i], (*c.last)[i], 12) << "last, band " << i;
    }
  }
}

// A PNG whose header claims w x h, with no pixel data worth the name.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
  auto crc = [](const std::string& s) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  // A zlib stream of a few zero bytes: far too little, as a bomb's would be.
  const std::string idat("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

// Refused, so the card falls back to the picture itself: whatever the codec cannot read or
// must not, and a picture past the pixel bound (a lower one for a picture decoded whole),
// judged before a row is decoded.
TEST_F(ThumbnailTest, WhatCannotBeMadeIsRefused) {
  save_picture(solid(100, 100, {1, 2, 3}), pics() / "hundred.png");
  save_picture(solid(2000, 1500, {1, 2, 3}), pics() / "cut.png");
  const std::string whole = bytes_of(pics() / "cut.png");
  write(pics() / "cut.png", whole.substr(0, whole.size() / 2));
  write(pics() / "notes.png", "not a picture at all");
  write(pics() / "empty.jpg", "");
  write(pics() / "bomb.png", png_claiming(100000, 100000));
  write(pics() / "edge.png", png_claiming(23170, 23170));
  // Decoded whole before they are shrunk.
  save_picture(solid(100, 100, {1, 2, 3}), pics() / "interlaced.png", "[interlace]");
  save_picture(solid(100, 100, {1, 2, 3}), pics() / "progressive.jpg", "[interlace]");
  save_picture(solid(100, 100, {1, 2, 3}), pics() / "hundred.gif");
  // Decoded row by row, shrinking as they go.
  save_picture(solid(100, 100, {1, 2, 3}), pics() / "hundred.jpg");
  save_picture(solid(100, 100, {1, 2, 3}), pics() / "hundred.webp");
  // Pictures only to loaders unfit for files from elsewhere, under a name that hides it.
  write(pics() / "drawing.png",
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">"
        "<rect width=\"100\" height=\"100\" fill=\"red\"/></svg>");
  write(pics() / "netpbm.png", "P6\n2 2\n255\n" + std::string(12, '\x40'));

  const PictureModule codec = load_picture_module(picture_module_path());
  ASSERT_NE(codec.thumbnail, nullptr) << codec.error;
  struct Case {
    const char* name;
    double max_pixels;
    bool made;
    double max_whole_pixels = THUMB_MAX_WHOLE_PIXELS;
  } cases[] = {
      {"hundred.png", 10000, true},
      {"hundred.png", 9999, false},
      {"cut.png", THUMB_MAX_PIXELS, false},
      {"notes.png", THUMB_MAX_PIXELS, false},
      {"empty.jpg", THUMB_MAX_PIXELS, false},
      {"missing.png", THUMB_MAX_PIXELS, false},
      {"bomb.png", THUMB_MAX_PIXELS, false},
      // Within the bound, but its data stops at once: damaged.
      {"edge.png", THUMB_MAX_PIXELS, false},
      {"interlaced.png", THUMB_MAX_PIXELS, true, 10000},
      {"interlaced.png", THUMB_MAX_PIXELS, false, 9999},
      {"progressive.jpg", THUMB_MAX_PIXELS, true, 10000},
      {"progressive.jpg", THUMB_MAX_PIXELS, false, 9999},
      {"hundred.gif", THUMB_MAX_PIXELS, true, 10000},
      {"hundred.gif", THUMB_MAX_PIXELS, false, 9999},
      {"hundred.png", THUMB_MAX_PIXELS, true, 9999},
      {"hundred.jpg", THUMB_MAX_PIXELS, true, 9999},
      {"hundred.webp", THUMB_MAX_PIXELS, true, 9999},
      {"drawing.png", THUMB_MAX_PIXELS, false},
      {"netpbm.png", THUMB_MAX_PIXELS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.max_pixels) + " " +
                 std::to_string(c.max_whole_pixels));
    void* buf = nullptr;
    std::size_t len = 0;
    const std::string path = (pics() / c.name).string();
    const int made = codec.thumbnail(path.c_str(), THUMB_BOX_WIDTH, THUMB_BOX_HEIGHT, c.max_pixels,
                                     c.max_whole_pixels, &buf, &len);
    EXPECT_EQ(made != 0, c.made);
    g_free(buf);
  }
  EXPECT_FALSE(picture_thumbnail((pics() / "bomb.png").string()).has_value());
}

// ---- names --------------------------------------------------------------------------

TEST(ThumbnailName, IsTheFilesIdentityAndVersionInNumbersAlone) {
  struct stat base {};
  base.st_dev = 0x803;
  base.st_ino = 123456;
  base.st_size = 4096;
  base.st_mtim = {1700000000, 5};
  const std::string name = thumbnail_name(base);
  EXPECT_EQ(
      name, "thumb2-803-1e240-1000-" + [] {
        char b[32];
        std::snprintf(b, sizeof b, "%llx", 1700000000ull * 1000000000ull + 5);
        return std::string(b);
      }());
  struct Change {
    const char* what;
    void (*apply)(struct stat&);
  } changes[] = {
      {"device", [](struct stat& s) { s.st_dev += 1; }},
      {"inode", [](struct stat& s) { s.st_ino += 1; }},
      {"size", [](struct stat& s) { s.st_size += 1; }},
      {"a nanosecond later", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
      {"a second later", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
  };
  std::set<std::string> seen{name};
  for (const auto& c : changes) {
    struct stat s = base;
    c.apply(s);
    EXPECT_TRUE(seen.insert(thumbnail_name(s)).second) << c.what;
  }
  for (char ch : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-');
}

TEST(ThumbnailType, OnlyAWholeJpegOrPngCounts) {
  const std::string png_head("\x89PNG\r\n\x1a\n", 8);
  const std::string png_tail("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  struct Case {
    std::string head, tail;
    const char* type;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0xxxx", "xxxxxxxxxx\xFF\xD9", "image/jpeg"},
      {"\xFF\xD8\xFF\xE0xxxx", "xxxxxxxxxxxx", nullptr},  // cut short
      {png_head, png_tail, "image/png"},
      {png_head, std::string(12, '\0'), nullptr},
      {std::string(8, '\0'), png_tail, nullptr},
      {"GIF89a..", "xxxxxxxxxx\xFF\xD9", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) EXPECT_STREQ(thumbnail_type(c.head, c.tail), c.type) << c.head;
}

// ---- the cache ----------------------------------------------------------------------

const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'j') + "\xFF\xD9";

// A maker that counts its calls and answers as told; it may hold each call until released.
struct FakeMaker {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> calls{0};
  bool hold = false;
  std::optional<std::string> answer = kJpeg;
  std::function<void(const std::string& path)> during;

  ThumbnailMaker fn() {
    return [this](const std::string& path) {
      ++calls;
      if (during) during(path);
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [this] { return !hold; });
      return answer;
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      hold = false;
    }
    cv.notify_all();
  }
};

TEST_F(ThumbnailTest, MadeOnceInTheBackgroundThenServedFromItsFile) {
  write(pics() / "a.png", "picture a");
  FakeMaker maker;
  maker.hold = true;
  std::vector<std::string> seen_during;
  maker.during = [&](const std::string& path) {
    // The maker reads the very file that was checked, through a descriptor of its own.
    EXPECT_EQ(bytes_of(path), "picture a");
    seen_during = cache_names();
  };
  ThumbnailCache cache(cache_dir(), maker.fn());

  // Asked again and again while it is being made: made once, and never waited for.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
  maker.release();
  ASSERT_TRUE(cache.wait_idle(kWait));
  EXPECT_EQ(maker.calls.load(), 1);
  EXPECT_TRUE(seen_during.empty()) << "nothing at the final name before it is whole";

  std::string type;
  EXPECT_EQ(look_up(cache, pics() / "a.png", &type), kJpeg);
  EXPECT_EQ(type, "image/jpeg");
  EXPECT_EQ(maker.calls.load(), 1);
  struct stat st {};
  ASSERT_EQ(::stat(cache_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The one thumbnail, under its numbers, and no temporary left.
  const auto names = cache_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("thumb2-", 0), 0u);
}

TEST_F(ThumbnailTest, AChangedOrReplacedFileGetsANewThumbnail) {
  write(pics() / "a.png", "first");
  FakeMaker maker;
  ThumbnailCache cache(cache_dir(), maker.fn());
  EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
  ASSERT_TRUE(cache.wait_idle(kWait));
  ASSERT_TRUE(look_up(cache, pics() / "a.png").has_value());

  maker.answer =
      std::string("\x89PNG\r\n\x1a\n", 8) + "png" + std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"rewritten", [&] { write(pics() / "a.png", "second"); }},
      {"same size, other time",
       [&] {
         const struct timespec t[2] = {{0, UTIME_OMIT}, {1600000000, 1}};
         ::utimensat(AT_FDCWD, (pics() / "a.png").c_str(), t, 0);
       }},
      {"replaced by another file",
       [&] {
         write(pics() / "b.png", "second");
         fs::rename(pics() / "b.png", pics() / "a.png");
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    const int before = maker.calls.load();
    s.change();
    EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
    ASSERT_TRUE(cache.wait_idle(kWait));
    std::string type;
    EXPECT_EQ(look_up(cache, pics() / "a.png", &type), maker.answer);
    EXPECT_EQ(type, "image/png");
    EXPECT_EQ(maker.calls.load(), before + 1);
  }
}

// Whatever goes wrong leaves no thumbnail (the caller serves the picture itself), leaves
// no temporary behind, and is not tried again at every request; the next picture is made.
TEST_F(ThumbnailTest, AFailureFallsBackAndIsNotRepeated) {
  struct Case {
    const char* what;
    std::optional<std::string> answer;
    bool cache_dir_blocked;  // a file where the folder should be: nothing can be written
    bool out_of_memory = false;
  } cases[] = {
      {"not a picture", std::nullopt, false},
      {"bytes of no whole thumbnail", std::string("\xFF\xD8\xFF garbage", 11), false},
      {"a cache that cannot be written", kJpeg, true},
      {"no memory for the thumbnail", kJpeg, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path pic = pics() / ("p" + std::to_string(n) + ".png");
    const fs::path next = pics() / ("next" + std::to_string(n) + ".png");
    const std::string dir = dir_.str("cache" + std::to_string(n++));
    write(pic, "picture");
    write(next, "next picture");
    if (c.cache_dir_blocked) write(dir, "in the way");
    FakeMaker maker;
    maker.answer = c.answer;
    if (c.out_of_memory) maker.during = [](const std::string&) { throw std::bad_alloc(); };
    ThumbnailCache cache(dir, maker.fn());
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(look_up(cache, pic).has_value());
      ASSERT_TRUE(cache.wait_idle(kWait));
    }
    EXPECT_EQ(maker.calls.load(), c.cache_dir_blocked ? 0 : 1);
    if (c.cache_dir_blocked) continue;
    EXPECT_TRUE(fs::is_empty(dir));
    maker.answer = kJpeg;
    maker.during = nullptr;
    EXPECT_FALSE(look_up(cache, next).has_value());
    ASSERT_TRUE(cache.wait_idle(kWait));
    EXPECT_EQ(look_up(cache, next), kJpeg);
  }
}

// What fails on the cache's side says nothing about the picture: once the cache can be
// written again, the picture is made at its next request.
TEST_F(ThumbnailTest, ACacheThatFailedIsTriedAgain) {
  struct rlimit file_size {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &file_size), 0);
  // Whatever happens below, the rest of the tests may write again.
  const std::shared_ptr<void> restore(nullptr, [file_size](void*) {
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    ::signal(SIGXFSZ, SIG_DFL);
  });
  struct Case {
    const char* what;
    std::function<void(ThumbnailCache&, const std::string& dir)> fail;
    std::function<void(const std::string& dir)> mend;
  } cases[] = {
      {"a file where its folder should be",
       [&](ThumbnailCache&, const std::string& dir) { write(dir, "in the way"); },
       [&](const std::string& dir) { fs::remove(dir); }},
      {"its folder removed while it runs",
       [&](ThumbnailCache& cache, const std::string& dir) {
         write(pics() / "first.png", "first picture");
         look_up(cache, pics() / "first.png");
         ASSERT_TRUE(cache.wait_idle(kWait));
         ASSERT_EQ(cache_names().size(), 1u);
         fs::remove_all(dir);
       },
       [](const std::string&) {}},
      // As a full disk would: every write fails.
      {"no room for a byte",
       [&](ThumbnailCache&, const std::string&) {
         ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit none = file_size;
         none.rlim_cur = 0;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
       },
       [&](const std::string&) {
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &file_size), 0);
         ::signal(SIGXFSZ, SIG_DFL);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = cache_dir();
    fs::remove_all(dir);
    write(pics() / "a.png", "picture");
    FakeMaker maker;
    ThumbnailCache cache(dir, maker.fn());
    c.fail(cache, dir);
    EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
    ASSERT_TRUE(cache.wait_idle(kWait));
    c.mend(dir);
    EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
    ASSERT_TRUE(cache.wait_idle(kWait));
    EXPECT_EQ(look_up(cache, pics() / "a.png"), kJpeg);
  }
}

// What was made of a picture that changed while it was read belongs to no version of it;
// the new version is made in turn.
TEST_F(ThumbnailTest, APictureChangedWhileReadIsNotKept) {
  write(pics() / "a.png", "picture");
  FakeMaker maker;
  std::atomic<bool> changed{false};
  maker.during = [&](const std::string&) {
    if (!changed.exchange(true)) write(pics() / "a.png", "a longer picture");
  };
  ThumbnailCache cache(cache_dir(), maker.fn());
  EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
  ASSERT_TRUE(cache.wait_idle(kWait));
  EXPECT_TRUE(cache_names().empty());
  EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
  ASSERT_TRUE(cache.wait_idle(kWait));
  EXPECT_EQ(look_up(cache, pics() / "a.png"), kJpeg);
  EXPECT_EQ(maker.calls.load(), 2);
}

TEST_F(ThumbnailTest, ABrokenThumbnailFileIsNotServedAndIsMadeAgain) {
  write(pics() / "a.png", "picture");
  FakeMaker maker;
  ThumbnailCache cache(cache_dir(), maker.fn());
  EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
  ASSERT_TRUE(cache.wait_idle(kWait));
  const fs::path made = fs::path(cache_dir()) / cache_names().at(0);
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"cut short", [&] { write(made, kJpeg.substr(0, kJpeg.size() - 5)); }},
      {"empty", [&] { write(made, ""); }},
      {"zeros of the right length", [&] { write(made, std::string(kJpeg.size(), '\0')); }},
      {"a link to a thumbnail",
       [&] {
         write(pics() / "elsewhere", kJpeg);
         fs::remove(made);
         fs::create_symlink(pics() / "elsewhere", made);
       }},
      {"a folder",
       [&] {
         fs::remove(made);
         fs::create_directory(made);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.damage();
    const int before = maker.calls.load();
    EXPECT_FALSE(look_up(cache, pics() / "a.png").has_value());
    ASSERT_TRUE(cache.wait_idle(kWait));
    EXPECT_EQ(maker.calls.load(), before + 1);
    if (fs::is_directory(made)) {
      fs::remove(made);  // not renamed over: it stays without one
      continue;
    }
    EXPECT_EQ(look_up(cache, pics() / "a.png"), kJpeg);
    EXPECT_FALSE(fs::is_symlink(made));
  }
}

TEST_F(ThumbnailTest, TheQueueIsBounded) {
  FakeMaker maker;
  maker.hold = true;
  ThumbnailCache cache(cache_dir(), maker.fn(), 2);
  for (int i = 0; i < 6; ++i) {
    write(pics() / (std::to_string(i) + ".png"), "picture " + std::to_string(i));
    EXPECT_FALSE(look_up(cache, pics() / (std::to_string(i) + ".png")).has_value());
  }
  maker.release();
  ASSERT_TRUE(cache.wait_idle(kWait));
  // The first was taken by the worker at once or sat in the queue: at most one more than
  // the queue holds, and at least what the queue holds.
  EXPECT_GE(maker.calls.load(), 2);
  EXPECT_LE(maker.calls.load(), 3);
  // What found no room is queued by a later request.
  for (int i = 0; i < 6; ++i) look_up(cache, pics() / (std::to_string(i) + ".png"));
  ASSERT_TRUE(cache.wait_idle(kWait));
  for (int i = 0; i < 6; ++i) look_up(cache, pics() / (std::to_string(i) + ".png"));
  ASSERT_TRUE(cache.wait_idle(kWait));
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(look_up(cache, pics() / (std::to_string(i) + ".png")).has_value()) << i;
  }
  EXPECT_EQ(maker.calls.load(), 6);
}

// A card's request waits for its thumbnail within the bound, so a picture too large to
// decode whole is not answered whole; past the bound, or past the waiters' room, it gets
// the whole picture at once rather than holding the server.
TEST_F(ThumbnailTest, ALookupWaitsForItsThumbnailWithinItsBound) {
  write(pics() / "a.png", "picture a");
  write(pics() / "b.png", "picture b");
  {
    FakeMaker maker;
    maker.during = [](const std::string&) { std::this_thread::sleep_for(kShortMake); };
    ThumbnailCache cache(cache_dir(), maker.fn(), 64, 20000, {kWait, 1});
    EXPECT_EQ(look_up(cache, pics() / "a.png"), kJpeg) << "made while the lookup waited";
  }
  FakeMaker maker;
  maker.hold = true;
  ThumbnailCache cache(cache_dir() + "2", maker.fn(), 64, 20000,
                       {std::chrono::milliseconds(50), 1});
  EXPECT_FALSE(look_up(cache, pics() / "b.png").has_value()) << "not made within the bound";
  // The one waiting place taken: the next lookup answers at once.
  std::atomic<bool> waited{false};
  std::thread first([&] { waited = !look_up(cache, pics() / "a.png").has_value(); });
  while (maker.calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(look_up(cache, pics() / "b.png").has_value());
  first.join();
  EXPECT_TRUE(waited.load());
  maker.release();
  ASSERT_TRUE(cache.wait_idle(kWait));
}

// The latest asked is made first (the cards in view), and a full queue lets its oldest go.
TEST_F(ThumbnailTest, TheLatestAskedIsMadeFirst) {
  FakeMaker maker;
  maker.hold = true;
  std::vector<std::string> order;
  std::mutex order_guard;
  maker.during = [&](const std::string& path) {
    std::lock_guard<std::mutex> g(order_guard);
    order.push_back(bytes_of(path));
  };
  ThumbnailCache cache(cache_dir(), maker.fn(), 2);
  for (int i = 0; i < 4; ++i) {
    write(pics() / (std::to_string(i) + ".png"), "picture " + std::to_string(i));
    look_up(cache, pics() / (std::to_string(i) + ".png"));
    // The first is the worker's before the next is asked.
    while (i == 0 && maker.calls.load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  maker.release();
  ASSERT_TRUE(cache.wait_idle(kWait));
  EXPECT_EQ(order, (std::vector<std::string>{"picture 0", "picture 3", "picture 2"}));
}

// When the cache first writes, it sweeps the temporaries a killed run left (not a live one
// of another process, held locked), the oldest thumbnails past its bound and every one
// made the older way, of the whole picture; nothing else.
TEST_F(ThumbnailTest, FirstUseSweepsLeftoversAndOldThumbnails) {
  fs::create_directories(cache_dir());
  std::string live;
  const int held = create_temp_beside(join_path(cache_dir(), "thumb2-1-2-3-4"), live);
  ASSERT_GE(held, 0);
  std::string stale;
  const int gone = create_temp_beside(join_path(cache_dir(), "thumb2-5-6-7-8"), stale);
  ASSERT_GE(gone, 0);
  ::close(gone);
  // Five made ones, oldest first, and files the cache never made.
  for (int i = 0; i < 5; ++i) {
    const std::string name = join_path(cache_dir(), "thumb2-a-b-c-" + std::to_string(i));
    write(name, kJpeg);
    const struct timespec t[2] = {{0, UTIME_OMIT}, {1600000000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), t, 0), 0);
  }
  // Newer than all five, and still gone.
  write(fs::path(cache_dir()) / "thumb1-a-b-c-9", kJpeg);
  write(fs::path(cache_dir()) / "notes.txt", "mine");
  write(fs::path(cache_dir()) / "thumb2-not-ours", "");
  write(fs::path(cache_dir()) / "thumb1-not-ours", "");
  write(pics() / "a.png", "picture");
  FakeMaker maker;
  ThumbnailCache cache(cache_dir(), maker.fn(), 64, 3);
  look_up(cache, pics() / "a.png");
  ASSERT_TRUE(cache.wait_idle(kWait));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fs::path(cache_dir()) / "notes.txt"));
  EXPECT_TRUE(fs::exists(fs::path(cache_dir()) / "thumb2-not-ours"));
  EXPECT_TRUE(fs::exists(fs::path(cache_dir()) / "thumb1-not-ours"));
  EXPECT_FALSE(fs::exists(fs::path(cache_dir()) / "thumb1-a-b-c-9"));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(fs::exists(fs::path(cache_dir()) / ("thumb2-a-b-c-" + std::to_string(i))), i >= 2)
        << i;
  EXPECT_EQ(look_up(cache, pics() / "a.png"), kJpeg);
  ::close(held);
}

}  // namespace
}  // namespace vemto::testing

// Picture reading: shrinking, colour, alpha, orientation, encoder settings, fallbacks,
// and memory on pictures far larger than the result.
#include "platform/read_image.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "tests/image/image_fixture.h"

namespace vemto::testing {
namespace {

struct JpegFacts {
  int luma_sampling = 0;  // 0x22: chroma halved both ways
  int first_quant = 0;    // first entry of the luminance table: 3 at quality 90
};

JpegFacts jpeg_facts(const std::string& b) {
  JpegFacts f;
  for (std::size_t i = 2; i + 4 < b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) break;
    unsigned marker = static_cast<unsigned char>(b[i + 1]);
    std::size_t len =
        (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker == 0xDB && f.first_quant == 0) f.first_quant = static_cast<unsigned char>(b[i + 5]);
    if (marker == 0xC0 || marker == 0xC2) f.luma_sampling = static_cast<unsigned char>(b[i + 11]);
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return f;
}

class ReadImageTest : public ImageTest {};

TEST(FittedSize, ShrinksTheLongerSideToTheLimitAndNeverEnlarges) {
  struct Case {
    int w, h, want_w, want_h;
  } cases[] = {
      {4000, 1000, 1920, 480},  {1000, 4000, 480, 1920},
      {3000, 3000, 1920, 1920}, {800, 600, 800, 600},
      {1920, 1920, 1920, 1920}, {1921, 1, 1920, 1},
      {30000, 10, 1920, 1},     {3000, 1001, 1920, 641},
      {2000, 1999, 1920, 1919}, {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    auto [w, h] = fitted_size(c.w, c.h);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

// Every kind of picture comes back as an 8-bit RGB JPEG of the fitted size.
TEST_F(ReadImageTest, PicturesBecomeRgbJpegsOfTheFittedSize) {
  struct Case {
    const char* name;
    const char* options;
    int w, h;
    std::vector<double> colour;
    int want_w, want_h;
  } cases[] = {
      {"wide.png", "", 4000, 1000, {255, 0, 0, 0}, 1920, 480},  // transparent red
      {"small.jpg", "[Q=75]", 800, 600, {20, 200, 40}, 800, 600},
      {"grey.png", "", 300, 200, {128}, 300, 200},
      {"grey_alpha.png", "", 2500, 500, {90, 255}, 1920, 384},
      {"tall.webp", "", 500, 2500, {10, 20, 200}, 384, 1920},
      {"palette.png", "[palette]", 640, 480, {0, 0, 255}, 640, 480},
      {"deep.png", "", 200, 100, {200, 100, 50}, 200, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VipsImage* img = solid(c.w, c.h, c.colour);
    if (std::string(c.name) == "deep.png") {
      VipsImage* deep = nullptr;
      double a[3] = {256, 256, 256}, z[3] = {0, 0, 0};
      VipsImage* wide = nullptr;
      vips_linear(img, &wide, a, z, 3, nullptr);
      vips_cast_ushort(wide, &deep, nullptr);
      g_object_unref(wide);
      g_object_unref(img);
      VipsImage* tagged = nullptr;
      vips_copy(deep, &tagged, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr);
      g_object_unref(deep);
      img = tagged;
    }
    save_picture(img, pics() / c.name, c.options);
    const std::string path = (pics() / c.name).string();
    auto [mime, bytes] = StudioBackend::_read_image_compressed(path);
    EXPECT_EQ(mime, "image/jpeg");
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
    Decoded d = decode(bytes);
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
    EXPECT_EQ(d.bands, 3);
    // Colour survives: the alpha band is dropped, not composed over black.
    std::vector<double> want = c.colour;
    if (want.size() <= 2) want = {want[0], want[0], want[0]};
    want.resize(3);
    ASSERT_EQ(d.centre.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d.centre[i], want[i], 12) << "band " << i;
    EXPECT_NE(bytes, read_text(path));  // encoded again, also when the size stays
  }
}

TEST_F(ReadImageTest, JpegAtQualityNinetyWithChromaSubsampledAndNoMetadata) {
  VipsImage* img = solid(800, 600, {20, 200, 40});
  VipsImage* turned = nullptr;
  vips_copy(img, &turned, nullptr);
  g_object_unref(img);
  // Stored sideways with a tag saying so: sent as stored, and without the tag, so nothing
  // downstream turns it either.
  vips_image_set_int(turned, VIPS_META_ORIENTATION, 6);
  save_picture(turned, pics() / "sideways.jpg", "[Q=75]");
  auto [mime, bytes] = StudioBackend::_read_image_compressed((pics() / "sideways.jpg").string());
  Decoded d = decode(bytes);
  EXPECT_EQ(d.width, 800);
  EXPECT_EQ(d.height, 600);
  EXPECT_FALSE(d.has_orientation);
  JpegFacts f = jpeg_facts(bytes);
  EXPECT_EQ(f.first_quant, 3) << "quality 90";
  EXPECT_EQ(f.luma_sampling, 0x22) << "4:2:0";
}

// What the codec cannot read comes back as it is, typed by its name's extension.
TEST_F(ReadImageTest, OtherFilesComeBackAsTheirOwnBytes) {
  struct Case {
    const char* name;
    std::string content;
    const char* mime;
  } cases[] = {
      {"notes.txt", "plain words\n", "text/plain"},
      {"NOTES.TXT", "upper case name\n", "text/plain"},
      {"data.json", "{\"a\": 1}", "application/json"},
      {"no_extension", "not a picture", "image/png"},
      {".hidden", "leading dot only", "image/png"},
      {"strange.zzqqxx", "unknown extension", "image/png"},
      {"broken.png", std::string("\x89PNG\r\n\x1a\n", 8) + "cut short", "image/png"},
      {"broken.jpg", "\xFF\xD8\xFF\xE0 not really", "image/jpeg"},
      // Pictures only to loaders unfit for files from elsewhere.
      {"drawing.png",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
       "<rect width=\"10\" height=\"10\"/></svg>",
       "image/png"},
      {"netpbm.jpg", "P6\n2 2\n255\n" + std::string(12, '\x40'), "image/jpeg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(pics() / c.name, c.content);
    auto [mime, bytes] = StudioBackend::_read_image_compressed((pics() / c.name).string());
    EXPECT_EQ(mime, c.mime);
    EXPECT_EQ(bytes, c.content);
  }
}

// A w x h picture of noise, so its compressed data is large and a cut lands inside the
// pixels rather than in the header; `bands` 3 (RGB) or 4 (with an opaque alpha band).
VipsImage* noise(int w, int h, int bands) {
  VipsImage* grey = nullptr;
  VipsImage* bytes = nullptr;
  vips_gaussnoise(&grey, w, h, "mean", 128.0, "sigma", 50.0, nullptr);
  vips_cast_uchar(grey, &bytes, nullptr);
  g_object_unref(grey);
  std::vector<VipsImage*> parts(bands, bytes);
  VipsImage* joined = nullptr;
  vips_bandjoin(parts.data(), &joined, bands, nullptr);
  g_object_unref(bytes);
  VipsImage* tagged = nullptr;
  vips_copy(joined, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  g_object_unref(joined);
  return tagged;
}

// A picture cut short is damaged, not a picture with a grey bottom: it comes back as its
// own bytes, whichever way the reader would have shrunk it.
TEST_F(ReadImageTest, APictureCutShortComesBackAsItsOwnBytes) {
  struct Case {
    const char* name;
    int w, h, bands;
    const char* mime;
  } cases[] = {
      {"cut.jpg", 800, 600, 3, "image/jpeg"},        // kept at its size
      {"cut.png", 800, 600, 3, "image/png"},         // kept at its size
      {"cut_wide.jpg", 2400, 600, 3, "image/jpeg"},  // shrunk while decoded
      {"cut_wide.png", 2400, 600, 3, "image/png"},   // shrunk while decoded
      {"cut_alpha.png", 2400, 600, 4, "image/png"},  // alpha dropped, then shrunk
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = pics() / c.name;
    save_picture(noise(c.w, c.h, c.bands), path);
    const std::string whole = read_text(path);
    const std::string cut = whole.substr(0, whole.size() * 6 / 10);
    write_text(path, cut);
    auto [mime, bytes] = StudioBackend::_read_image_compressed(path.string());
    EXPECT_EQ(mime, c.mime);
    EXPECT_TRUE(bytes == cut) << "a re-encoded picture of " << bytes.size() << " bytes";
  }
}

TEST_F(ReadImageTest, AFileThatCannotBeReadFails) {
  EXPECT_THROW(StudioBackend::_read_image_compressed((pics() / "missing.png").string()),
               std::system_error);
  EXPECT_THROW(StudioBackend::_read_image_compressed(pics().string()), std::system_error);
}

// A file changed under the same name is read again, not taken from a cache.
TEST_F(ReadImageTest, ReadsAgainAfterTheFileChanged) {
  save_picture(solid(100, 50, {255, 0, 0}), pics() / "same.png");
  auto first = decode(StudioBackend::_read_image_compressed((pics() / "same.png").string()).second);
  save_picture(solid(60, 90, {0, 0, 255}), pics() / "same.png");
  auto second =
      decode(StudioBackend::_read_image_compressed((pics() / "same.png").string()).second);
  EXPECT_EQ(first.width, 100);
  EXPECT_EQ(second.width, 60);
  EXPECT_EQ(second.height, 90);
}

struct ProbeFigures {
  int width = 0, height = 0;
  double vips_peak = 0, rss_peak = 0;
};

// The read in a fresh process with one libvips worker: libvips keeps buffers per worker
// thread, which on a machine with many cores would alone reach the size of a full decode
// of a 6000 x 4000 photo.
ProbeFigures probe_read(const std::string& path) {
  ProbeFigures f;
  const std::string cmd =
      "VIPS_CONCURRENCY=1 '" + std::string(IMAGE_READ_PROBE) + "' '" + path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return f;
  long long vips = 0, rss = 0;
  if (std::fscanf(p, "%d %d %lld %lld", &f.width, &f.height, &vips, &rss) != 4) f.width = -1;
  ::pclose(p);
  f.vips_peak = static_cast<double>(vips);
  f.rss_peak = static_cast<double>(rss);
  return f;
}

// Pictures far larger than the result are shrunk while they are decoded: the full-size
// pixels are never held.
TEST_F(ReadImageTest, HugePicturesAreShrunkWhileDecoded) {
  struct Case {
    const char* name;
    const char* options;
    int w, h;
    int want_w, want_h;
  } cases[] = {
      {"photo.jpg", "[Q=90]", 6000, 4000, 1920, 1280},
      {"poster.png", "[compression=1]", 20000, 20000, 1920, 1920},
  };
  // What the probe costs with a picture of no size: the program's own libraries.
  save_picture(solid(8, 8, {30, 60, 90}), pics() / "tiny.png");
  [[maybe_unused]] const ProbeFigures base = probe_read((pics() / "tiny.png").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save_picture(solid(c.w, c.h, {30, 60, 90}), pics() / c.name, c.options);
    const double decoded = static_cast<double>(c.w) * c.h * 3;
    ProbeFigures f = probe_read((pics() / c.name).string());
    EXPECT_EQ(f.width, c.want_w);
    EXPECT_EQ(f.height, c.want_h);
    // libvips counts every pixel buffer it allocates; a full decode needs them all at once.
    EXPECT_LT(f.vips_peak, decoded / 2);
    // A sanitizer's shadow memory and quarantine grow the process with every allocation,
    // so its size says nothing about the decode there; libvips' own count above still does.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(f.rss_peak - base.rss_peak, decoded / 2);
#endif
    fs::remove(pics() / c.name);
  }
}

}  // namespace
}  // namespace vemto::testing

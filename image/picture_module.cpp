// The picture codec module: reading pictures with libvips. Large pictures are shrunk while
// they are decoded (thumbnail on a sequential source), so a huge file never sits in memory
// at full size. Built as libvemto_picture.so, apart from libvemto_core.so.
#include "platform/picture_module.h"

#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

void start_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("vemto-studio") != 0) return;
    // Gallery files come from the service and their names say nothing about their bytes:
    // only the loaders libvips deems fit for untrusted input (no PDF, SVG, ImageMagick,
    // FITS and the like) may see them.
    vips_block_untrusted_set(TRUE);
    // A file picked again after it changed must be read again, not served from a cache
    // keyed by its name.
    vips_cache_set_max(0);
  });
}

// Owns one reference of a libvips object.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  T** out() { return &p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using Image = Ref<VipsImage>;
using Source = Ref<VipsSource>;

// Turns whatever the decoder gave (grey, 16-bit, CMYK, palette expanded to RGB) into
// three 8-bit sRGB bands.
Image as_srgb8(Image img) {
  VipsImage* in = img.get();
  if (vips_image_get_interpretation(in) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(in) != VIPS_FORMAT_UCHAR) {
    Image rgb;
    if (vips_colourspace(in, rgb.out(), VIPS_INTERPRETATION_sRGB, nullptr) != 0) return {};
    img = std::move(rgb);
  }
  in = img.get();
  if (vips_image_get_bands(in) == 1) {
    VipsImage* three[3] = {in, in, in};
    Image joined;
    if (vips_bandjoin(three, joined.out(), 3, nullptr) != 0) return {};
    img = std::move(joined);
  } else if (vips_image_get_bands(in) > 3) {
    Image first;
    if (vips_extract_band(in, first.out(), 0, "n", 3, nullptr) != 0) return {};
    img = std::move(first);
  }
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    Image cast;
    if (vips_cast_uchar(img.get(), cast.out(), nullptr) != 0) return {};
    img = std::move(cast);
  }
  return img;
}

// The colour bands without alpha. Dropped before any resizing: libvips premultiplies by
// alpha while it resizes, which would turn fully transparent colour black.
Image without_alpha(VipsImage* in) {
  Image out;
  if (!vips_image_hasalpha(in)) {
    g_object_ref(in);
    return Image(in);
  }
  if (vips_extract_band(in, out.out(), 0, "n", vips_image_get_bands(in) - 1, nullptr) != 0)
    return {};
  return out;
}

Image decode_fitted(const std::string& path, VemtoPictureFit fit) {
  Source header_src(vips_source_new_from_file(path.c_str()));
  if (!header_src) return {};
  // libvips fills a file cut short with grey and calls that a picture; a damaged file must
  // come back as its own bytes instead.
  Image head(vips_image_new_from_source(header_src.get(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                        "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
  if (!head) return {};
  const int w = vips_image_get_width(head.get());
  const int h = vips_image_get_height(head.get());
  int tw = w, th = h;
  fit(w, h, &tw, &th);

  if (tw == w && th == h) return without_alpha(head.get());

  Image out;
  if (vips_image_hasalpha(head.get())) {
    // No shrink-on-load here, but the sequential source still streams the rows.
    Image flat = without_alpha(head.get());
    if (!flat) return {};
    if (vips_thumbnail_image(flat.get(), out.out(), tw, "height", th, "size", VIPS_SIZE_FORCE,
                             "no_rotate", TRUE, nullptr) != 0)
      return {};
    return out;
  }
  // No alpha: the decoder itself shrinks where the format allows it (JPEG, WebP).
  Source src(vips_source_new_from_file(path.c_str()));
  if (!src) return {};
  if (vips_thumbnail_source(src.get(), out.out(), tw, "height", th, "size", VIPS_SIZE_FORCE,
                            "no_rotate", TRUE, "option_string", "fail_on=truncated", nullptr) != 0)
    return {};
  return out;
}

// The size that covers a box of bw x bh the way the card shows it (object-fit: cover),
// never larger than the picture, and at most four boxes of pixels for a very long picture,
// whose card shows only a strip of it anyway.
void cover_size(int w, int h, int bw, int bh, int* tw, int* th) {
  const double area = static_cast<double>(w) * h;
  double s = std::max(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
  s = std::min({s, std::sqrt(4.0 * bw * bh / area), 1.0});
  *tw = std::max(1, static_cast<int>(std::lround(w * s)));
  *th = std::max(1, static_cast<int>(std::lround(h * s)));
}

// The alpha band as 8 bits, from the 8- or 16-bit formats; none for any other.
Image alpha8(VipsImage* in) {
  const VipsBandFormat f = vips_image_get_format(in);
  if (f != VIPS_FORMAT_UCHAR && f != VIPS_FORMAT_USHORT) return {};
  Image a;
  if (vips_extract_band(in, a.out(), vips_image_get_bands(in) - 1, nullptr) != 0) return {};
  if (f == VIPS_FORMAT_UCHAR) return a;
  Image shifted;
  if (vips_rshift_const1(a.get(), shifted.out(), 8, nullptr) != 0) return {};
  Image cast;
  if (vips_cast_uchar(shifted.get(), cast.out(), nullptr) != 0) return {};
  return cast;
}

// 8-bit sRGB, with its alpha band when it has one that can be kept.
Image as_srgb8_keeping_alpha(Image img, bool* has_alpha) {
  *has_alpha = false;
  Image alpha = vips_image_hasalpha(img.get()) ? alpha8(img.get()) : Image{};
  Image colour = without_alpha(img.get());
  if (colour) colour = as_srgb8(std::move(colour));
  if (!colour || !alpha) return colour;
  VipsImage* two[2] = {colour.get(), alpha.get()};
  Image joined;
  if (vips_bandjoin(two, joined.out(), 2, nullptr) != 0) return {};
  *has_alpha = true;
  return joined;
}

// True when libvips can decode the picture row by row, shrinking as it goes: a baseline
// JPEG, a PNG without interlace, a WebP. Any other it decodes whole, in memory, first.
bool decodes_in_rows(VipsImage* head) {
  int interlaced = 0;
  if (vips_image_get_typeof(head, "interlaced") != 0 &&
      vips_image_get_int(head, "interlaced", &interlaced) != 0)
    return false;
  const char* loader = nullptr;
  if (interlaced != 0 || vips_image_get_string(head, "vips-loader", &loader) != 0 ||
      loader == nullptr)
    return false;
  const std::string_view l = loader;
  return l == "jpegload_source" || l == "pngload_source" || l == "webpload_source";
}

Image thumbnail_of(const char* path, int bw, int bh, double max_pixels, double max_whole_pixels) {
  Source header_src(vips_source_new_from_file(path));
  if (!header_src) return {};
  Image head(
      vips_image_new_from_source(header_src.get(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr));
  if (!head) return {};
  int w = vips_image_get_width(head.get());
  int h = vips_image_get_height(head.get());
  // Judged by the header, before a single row is decoded.
  const double pixels = static_cast<double>(w) * h;
  if (w <= 0 || h <= 0 || pixels > max_pixels) return {};
  if (pixels > max_whole_pixels && !decodes_in_rows(head.get())) return {};
  // The web view turns a picture by its orientation tag, and so does the thumbnail.
  if (vips_image_get_orientation_swap(head.get())) std::swap(w, h);
  // A card's picture is never narrower than the box's shape, so it shows at most the
  // picture's middle strip of that shape: the rows above and below it are left out, which
  // halves what the web view decodes and draws for a square picture.
  const int strip_h =
      std::min(h, std::max(1, static_cast<int>(std::lround(static_cast<double>(w) * bh / bw))));
  int tw = w, th = h;
  cover_size(w, strip_h, bw, bh, &tw, &th);
  Source src(vips_source_new_from_file(path));
  if (!src) return {};
  Image out;
  // A damaged file is left to the web view, which shows what it can of it.
  if (vips_thumbnail_source(src.get(), out.out(), tw, "height", th, "size", VIPS_SIZE_DOWN, "crop",
                            VIPS_INTERESTING_CENTRE, "option_string", "fail_on=truncated",
                            nullptr) != 0)
    return {};
  return out;
}

}  // namespace

// Named as vemto::PICTURE_THUMB_ENTRY says.
extern "C" __attribute__((visibility("default"))) int vemto_picture_thumbnail_v2(
    const char* path, int box_w, int box_h, double max_pixels, double max_whole_pixels, void** out,
    std::size_t* len) {
  static_assert(std::is_same_v<decltype(&vemto_picture_thumbnail_v2), VemtoPictureThumbnail>);
  if (box_w <= 0 || box_h <= 0) return 0;
  start_vips();
  bool has_alpha = false;
  Image img = thumbnail_of(path, box_w, box_h, max_pixels, max_whole_pixels);
  if (img) img = as_srgb8_keeping_alpha(std::move(img), &has_alpha);
  const int failed =
      !img ? -1
      : has_alpha
          ? vips_pngsave_buffer(img.get(), out, len, "compression", 6, "strip", TRUE, nullptr)
          : vips_jpegsave_buffer(img.get(), out, len, "Q", 85, "strip", TRUE, "subsample_mode",
                                 VIPS_FOREIGN_SUBSAMPLE_ON, nullptr);
  if (failed != 0) {
    vips_error_clear();
    return 0;
  }
  return 1;
}

// Named as vemto::PICTURE_ENTRY says.
extern "C" __attribute__((visibility("default"))) int vemto_picture_small_jpeg_v1(
    const char* path, VemtoPictureFit fit, int quality, void** out, std::size_t* len) {
  static_assert(std::is_same_v<decltype(&vemto_picture_small_jpeg_v1), VemtoPictureSmallJpeg>);
  start_vips();
  Image img = decode_fitted(path, fit);
  if (img) img = as_srgb8(std::move(img));
  if (!img) {
    vips_error_clear();
    return 0;
  }
  // Metadata is left out: an orientation tag would make viewers turn a picture that the
  // studio sends as it is stored.
  if (vips_jpegsave_buffer(img.get(), out, len, "Q", quality, "strip", TRUE, "subsample_mode",
                           VIPS_FOREIGN_SUBSAMPLE_ON, nullptr) != 0) {
    vips_error_clear();
    return 0;
  }
  return 1;
}

// The picture codec as a module of its own (libvemto_picture.so beside libvemto_core.so):
// libvips and its chain of image libraries cost memory in every process that maps them,
// so the studio loads them only when it first reads a picture.
#pragma once

#include <cstddef>
#include <string>

extern "C" {

// The size a picture of w x h is to be shrunk to, chosen by the caller.
typedef void (*VemtoPictureFit)(int w, int h, int* fit_w, int* fit_h);

// Reads the picture at path as an 8-bit RGB JPEG of the fitted size at the given quality.
// Returns 1 with the bytes in *out (freed with g_free) and their count in *len, or 0 when
// it is no picture the codec can read.
typedef int (*VemtoPictureSmallJpeg)(const char* path, VemtoPictureFit fit, int quality, void** out,
                                     std::size_t* len);

// Reads the picture at path, turned as its orientation tag says, shrunk (never enlarged) to
// cover a box of box_w x box_h, as a JPEG, or a PNG when it has transparency; of a picture
// higher than the box's shape only the middle strip of that shape is kept. A picture of
// more than max_pixels is refused before it is decoded, and one of more than
// max_whole_pixels that libvips cannot shrink while decoding (an interlaced PNG, a
// progressive JPEG, a GIF, ...) too. Returns 1 with the bytes in *out (freed with g_free)
// and their count in *len, or 0.
typedef int (*VemtoPictureThumbnail)(const char* path, int box_w, int box_h, double max_pixels,
                                     double max_whole_pixels, void** out, std::size_t* len);
}

namespace vemto {

// The module's file name and its entry point's; the entry point's name changes with its
// signature, so a module of another build is refused rather than called wrongly.
inline constexpr char PICTURE_MODULE_FILE[] = "libvemto_picture.so";
inline constexpr char PICTURE_ENTRY[] = "vemto_picture_small_jpeg_v1";
inline constexpr char PICTURE_THUMB_ENTRY[] = "vemto_picture_thumbnail_v2";

// The module at path, or why it cannot be used.
struct PictureModule {
  VemtoPictureSmallJpeg small_jpeg = nullptr;
  VemtoPictureThumbnail thumbnail = nullptr;
  std::string error;
};
PictureModule load_picture_module(const std::string& path);

// Where the studio's own module lies: the folder that libvemto_core.so was loaded from.
std::string picture_module_path();

}  // namespace vemto

// Reading pictures. The codec (libvips) lives in a module of its own that is loaded on the
// first read, so a studio that never reads a picture never maps it.
#include "platform/read_image.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "core/file_io.h"
#include "core/json.h"
#include "platform/picture_module.h"

namespace vemto {
namespace {

void fit_to_limit(int w, int h, int* fit_w, int* fit_h) {
  std::tie(*fit_w, *fit_h) = fitted_size(w, h);
}

// Loaded once for the process and never unloaded; a module that cannot be loaded is said
// once, and every read then fails as a picture the codec cannot read.
const PictureModule& picture_codec() {
  static const PictureModule m = [] {
    PictureModule loaded = load_picture_module(picture_module_path());
    if (!loaded.small_jpeg)
      std::fprintf(stderr, "vemto-studio: the picture codec cannot be loaded: %s\n",
                   loaded.error.c_str());
    return loaded;
  }();
  return m;
}

}  // namespace

PictureModule load_picture_module(const std::string& path) {
  PictureModule m;
  // Only a path: a bare name would be looked up along the library search path.
  if (path.find('/') == std::string::npos) {
    m.error = "the folder of the studio's library is unknown";
    return m;
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    m.error = why ? why : "cannot load " + path;
    return m;
  }
  dlerror();
  void* entry = dlsym(lib, PICTURE_ENTRY);
  if (entry == nullptr) {
    m.error = path + " has no " + PICTURE_ENTRY;
    dlclose(lib);
    return m;
  }
  void* thumb = dlsym(lib, PICTURE_THUMB_ENTRY);
  if (thumb == nullptr) {
    m.error = path + " has no " + PICTURE_THUMB_ENTRY;
    dlclose(lib);
    return m;
  }
  m.small_jpeg = reinterpret_cast<VemtoPictureSmallJpeg>(entry);
  m.thumbnail = reinterpret_cast<VemtoPictureThumbnail>(thumb);
  return m;
}

std::string picture_module_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&picture_module_path), &info) == 0 ||
      info.dli_fname == nullptr)
    return {};
  const std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return self.substr(0, slash + 1) + PICTURE_MODULE_FILE;
}

std::pair<int, int> fitted_size(int w, int h, int max_side) {
  if (w <= max_side && h <= max_side) return {w, h};
  auto scaled = [&](int side, int longer) {
    double v = round_half_even(static_cast<double>(side) * max_side / longer);
    return std::max(1, static_cast<int>(v));
  };
  if (w >= h) return {max_side, scaled(h, w)};
  return {scaled(w, h), max_side};
}

std::optional<std::string> picture_as_small_jpeg(const std::string& path) {
  VemtoPictureSmallJpeg codec = picture_codec().small_jpeg;
  if (codec == nullptr) return std::nullopt;
  void* buf = nullptr;
  std::size_t len = 0;
  if (codec(path.c_str(), &fit_to_limit, READ_IMAGE_QUALITY, &buf, &len) == 0) return std::nullopt;
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return bytes;
}

std::optional<std::string> picture_thumbnail(const std::string& path) {
  VemtoPictureThumbnail codec = picture_codec().thumbnail;
  if (codec == nullptr) return std::nullopt;
  void* buf = nullptr;
  std::size_t len = 0;
  if (codec(path.c_str(), THUMB_BOX_WIDTH, THUMB_BOX_HEIGHT, THUMB_MAX_PIXELS,
            THUMB_MAX_WHOLE_PIXELS, &buf, &len) == 0)
    return std::nullopt;
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return bytes;
}

std::string mime_type_for_name(const std::string& path) {
  if (lower_extension(path).empty()) return "image/png";
  std::string out = "image/png";
  char* type = g_content_type_guess(name_of(path).c_str(), nullptr, 0, nullptr);
  if (type != nullptr) {
    char* mime = g_content_type_get_mime_type(type);
    // The shared MIME database's "unknown" is no registered type.
    if (mime != nullptr && std::string_view(mime) != "application/octet-stream") out = mime;
    g_free(mime);
    g_free(type);
  }
  return out;
}

}  // namespace vemto

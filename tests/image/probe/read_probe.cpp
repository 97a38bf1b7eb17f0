// Reads one picture as the pickers do, in a process of its own, and prints what the
// read cost: "<width> <height> <libvips high-water bytes> <peak RSS bytes>". A process of
// its own, because both figures are peaks over a process's whole life.
#include <sys/resource.h>
#include <vips/vips.h>

#include <cstdio>

#include "backend/studio_backend.h"

int main(int argc, char** argv) {
  if (argc != 2 || VIPS_INIT(argv[0]) != 0) return 2;
  auto [mime, bytes] = vemto::StudioBackend::_read_image_compressed(argv[1]);
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (img == nullptr || mime != "image/jpeg") return 3;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%d %d %zu %ld\n", vips_image_get_width(img), vips_image_get_height(img),
              vips_tracked_get_mem_highwater(), ru.ru_maxrss * 1024L);
  g_object_unref(img);
  return 0;
}

// Reads one picture as the pickers do, in a process that links only the studio's library,
// and prints whether libvips was mapped before and after the read, and the read's type:
// "<before: yes|no> <media type> <after: yes|no>".
#include <fstream>
#include <iostream>
#include <string>

#include "backend/studio_backend.h"

namespace {

bool vips_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("/libvips.so") != std::string::npos) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const bool before = vips_mapped();
  const auto [mime, bytes] = vemto::StudioBackend::_read_image_compressed(argv[1]);
  std::cout << (before ? "yes " : "no ") << mime << (vips_mapped() ? " yes" : " no") << "\n";
  return 0;
}

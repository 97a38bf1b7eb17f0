/*
 * Formats times through the reentrant localtime_r; the text is empty when conversion fails or the
 * result exceeds 127 bytes.
 */
#include "backend/local_time.h"

namespace vemto {

std::string local_time_text(std::time_t t, const char* fmt) {
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return {};
  char buf[128];
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string local_now_text(const char* fmt) {
  return local_time_text(std::time(nullptr), fmt);
}

}  // namespace vemto

#include "shell/fd_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace vemto {
namespace {

// The kernel refuses a limit above fs.nr_open, which an unlimited hard limit would ask for.
rlim_t kernel_ceiling() {
  long value = 0;
  std::ifstream in("/proc/sys/fs/nr_open");
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1 << 20;
}

long as_long(rlim_t v) {
  return v == RLIM_INFINITY ? -1 : static_cast<long>(v);
}

}  // namespace

long raise_fd_soft_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rlim_t wanted = rl.rlim_max;
  if (wanted == RLIM_INFINITY) wanted = kernel_ceiling();
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
    rlimit raised{wanted, rl.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl.rlim_cur = wanted;
  }
  return as_long(rl.rlim_cur);
}

}  // namespace vemto

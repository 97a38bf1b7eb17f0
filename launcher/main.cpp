#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kLibrary = "libvemto_core.so";
constexpr const char* kRun = "vemto_studio_run";

// The program's own library by its whole path: in its private folder once installed,
// beside the launcher in the build tree. A name alone would be looked up in the run path
// of whoever calls dlopen, which under a sanitizer is the sanitizer's library. Where
// neither is there, the name alone, for the loader's own search and its message.
std::string library_path() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    const std::string exe(self, static_cast<std::size_t>(n));
    const std::string dir = exe.substr(0, exe.rfind('/') + 1);
    for (const std::string& at : {dir + VEMTO_LIBRARY_FROM_BIN "/", dir}) {
      const std::string path = at + kLibrary;
      if (access(path.c_str(), F_OK) == 0) return path;
    }
  }
  return kLibrary;
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for the whole process, set before any thread starts: glibc would give
  // each thread that allocates an arena of its own, and their pages stay resident, while
  // the studio's threads allocate little and seldom at once.
  mallopt(M_ARENA_MAX, 1);
  // WebKit's own allocator, in this process, at times spins on a lock for over 100 ms in
  // the thread that takes in the web process's frames, and the page then misses a run of
  // frames. The C library's allocator waits without spinning, and this process allocates
  // little. WebKit's libraries read the choice from the environment as they load, which
  // is why the library is loaded here and not linked. The web and network processes keep
  // WebKit's allocator and its hardening: the choice leaves the environment before they
  // start. One the user made themselves is left as it is.
  const bool chosen = std::getenv("Malloc") == nullptr && setenv("Malloc", "1", 0) == 0;
  void* library = dlopen(library_path().c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (chosen) unsetenv("Malloc");
  if (library == nullptr) {
    std::fprintf(stderr, "vemto-studio: cannot load its library: %s\n", dlerror());
    return 1;
  }
  using Run = int (*)(int, char**);
  const auto run = reinterpret_cast<Run>(dlsym(library, kRun));
  if (run == nullptr) {
    std::fprintf(stderr, "vemto-studio: its library has no %s: %s\n", kRun, dlerror());
    return 1;
  }
  return run(argc, argv);
}

// The media server in a child process with the studio's descriptor limit, so that the
// benchmarks read its threads, descriptors, memory and CPU time as its own.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/fd_limit.h"
#include "shell/media_server.h"

namespace vemto::bench {

struct MediaServerChild {
  pid_t pid = -1;
  int port = 0;

  bool start(const std::filesystem::path& folder, const std::string& page) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      raise_fd_soft_limit();
      const int p =
          start_media_server([folder] { return folder.string(); }, [page] { return page; });
      if (::write(fds[1], &p, sizeof p) != sizeof p) std::_Exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    const bool ok = pid > 0 && ::read(fds[0], &port, sizeof port) == sizeof port;
    ::close(fds[0]);
    return ok;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~MediaServerChild() { stop(); }
};

}  // namespace vemto::bench

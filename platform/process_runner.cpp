// The system's process runner: posix_spawnp with the output on a pipe, then waitpid.
#include "platform/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// Each call starts a child, drains its merged output on the caller's thread and only then reaps
// it. Waiting first could hang, because a child blocks once the pipe is full. Calls share no
// state, so one runner serves them all.
extern char** environ;

namespace vemto {
namespace {

class SystemRunner final : public ProcessRunner {
 public:
  RunResult run(const std::vector<std::string>& argv) override {
    RunResult r;
    if (argv.empty()) {
      r.error = "no program given";
      return r;
    }
    int fds[2];
    // Close-on-exec keeps both ends out of the child; the dup2 copies below lose that flag and
    // survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      r.error = std::strerror(errno);
      return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      // posix_spawnp returns its error number rather than setting errno.
      r.error = std::strerror(rc);
      return r;
    }
    char buf[4096];
    // End of file needs every write end closed, the parent's included.
    while (true) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        r.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit code 3 gives 3; death by a signal gives -1 with error left empty.
    r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
};

}  // namespace

std::shared_ptr<ProcessRunner> system_process_runner() {
  static const std::shared_ptr<ProcessRunner> runner = std::make_shared<SystemRunner>();
  return runner;
}

}  // namespace vemto

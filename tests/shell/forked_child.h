// A child process for what the test process itself must not have changed (a lowered
// descriptor limit, descriptors used up). It speaks to the test in lines over two
// pipes.
//
// Two kinds: a function run in a plain fork, which must start no thread (a forked copy
// of a threaded process may not, under ThreadSanitizer); and a registered role run in a
// fresh copy of the test program, which may do anything.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vemto::media_test {

// One line from `fd` (without its newline); empty at the end of the pipe or when nothing
// came within `wait_ms`.
inline std::string read_line(int fd, int wait_ms = 30000) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;  // a signal is no end of the line
    if (ready <= 0) return line;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == '\n') return line;
    line += c;
  }
}

inline void write_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A role reads the test's lines from `in`, writes its own to `out`, and returns the
// child's exit code.
using ChildBody = std::function<int(int in, int out)>;
using ChildRole = std::function<int(int in, int out, const std::string& args)>;

// Roles by name; a test file registers its own at static initialisation.
inline std::map<std::string, ChildRole>& child_roles() {
  static std::map<std::string, ChildRole> roles;
  return roles;
}
inline bool register_child_role(const std::string& name, ChildRole role) {
  return child_roles().emplace(name, std::move(role)).second;
}

// The descriptors a role's process finds its pipes on, and the variables naming it.
constexpr int kRoleIn = 3, kRoleOut = 4;
constexpr const char* kRoleVariable = "VEMTO_TEST_CHILD_ROLE";
constexpr const char* kRoleArgsVariable = "VEMTO_TEST_CHILD_ARGS";

class ForkedChild {
 public:
  // Runs `body` in a plain fork; an exception ends the child with 100.
  explicit ForkedChild(const ChildBody& body) {
    open_pipes();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(down_[1]);
      ::close(up_[0]);
      int code = 100;
      try {
        code = body(down_[0], up_[1]);
      } catch (...) {
      }
      ::_exit(code);
    }
    close_child_ends();
  }

  // Runs the registered role `name` in a new copy of this test program.
  ForkedChild(const std::string& name, const std::string& args) {
    // Everything exec needs is made before the fork.
    const std::string role_var = std::string(kRoleVariable) + "=" + name;
    const std::string args_var = std::string(kRoleArgsVariable) + "=" + args;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(const_cast<char*>(role_var.c_str()));
    env.push_back(const_cast<char*>(args_var.c_str()));
    env.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=DISABLED_ChildRole.Run";
    char also[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {exe, filter, also, nullptr};
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    open_pipes();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // The quiet output first, as it may itself be 3 or 4 (a test runner can hold 3);
      // then the pipes out of the way of 3 and 4, then onto them (dup2 clears
      // close-on-exec).
      if (::dup2(quiet, STDOUT_FILENO) < 0) ::_exit(101);
      const int in = ::fcntl(down_[0], F_DUPFD_CLOEXEC, 10);
      const int out = ::fcntl(up_[1], F_DUPFD_CLOEXEC, 10);
      if (in < 0 || out < 0 || ::dup2(in, kRoleIn) < 0 || ::dup2(out, kRoleOut) < 0) ::_exit(101);
      ::execve(exe, argv, env.data());
      ::_exit(102);
    }
    ::close(quiet);
    close_child_ends();
  }

  ~ForkedChild() {
    if (pid_ > 0) wait();
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  void send(const std::string& line) { write_line(to_, line); }
  std::string receive(int wait_ms = 30000) { return read_line(from_, wait_ms); }

  // Closes the child's input (its sign to end), waits for it and returns its exit code;
  // a child still running after a while is killed (-1).
  int wait() {
    if (pid_ <= 0) return status_;
    ::close(to_);
    ::close(from_);
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = 0;
        return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      ::usleep(50000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = 0;
    return status_ = -1;
  }

 private:
  void open_pipes() {
    if (::pipe2(down_, O_CLOEXEC) != 0 || ::pipe2(up_, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
  }
  void close_child_ends() {
    ::close(down_[0]);
    ::close(up_[1]);
    to_ = down_[1];
    from_ = up_[0];
  }

  int down_[2] = {-1, -1}, up_[2] = {-1, -1};
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
};

}  // namespace vemto::media_test

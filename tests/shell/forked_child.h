// A function run in a forked child process, for what the test process itself must not
// have changed (a lowered descriptor limit, descriptors used up). It speaks to the test
// in lines over two pipes and ends with _exit, so nothing of the test program's own
// state is torn down in the child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace vemto::media_test {

// One line from `fd` (without its newline); empty at the end of the pipe or when nothing
// came within `wait_ms`.
inline std::string read_line(int fd, int wait_ms = 30000) {
  std::string line;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return line;
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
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

class ForkedChild {
 public:
  // `body` reads the test's lines from `in`, writes its own to `out`, and returns the
  // child's exit code; an exception ends the child with 100.
  explicit ForkedChild(const std::function<int(int in, int out)>& body) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      int code = 100;
      try {
        code = body(down[0], up[1]);
      } catch (...) {
      }
      ::_exit(code);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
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
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
};

}  // namespace vemto::media_test

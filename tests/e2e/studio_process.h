// The real program started as a child process, with its own environment and its output
// kept in a log file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vemto::e2e {

// Starts program with args, its output into log_file and its input from /dev/null; env
// entries are added to (or replace) this process's environment, an empty value removes
// the variable. The child's pid, or -1 when it could not be made.
pid_t start_logged(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& log_file);

class StudioProcess {
 public:
  // Starts program with args; env entries are added to (or replace) the test's own
  // environment; an empty value removes the variable.
  StudioProcess(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& log_file);
  // Kills the process if it still runs.
  ~StudioProcess();
  StudioProcess(const StudioProcess&) = delete;
  StudioProcess& operator=(const StudioProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process ended by itself within the time; nothing otherwise.
  // A process ended by a signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds deadline);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The live child processes of parent whose command name (as /proc shows it, at most
// 15 characters) starts with name.
std::vector<pid_t> child_processes(pid_t parent, const std::string& name);

// A free TCP port on 127.0.0.1 (bound, read and released), for a program to listen on.
int free_port();

std::string read_file(const std::string& path);

}  // namespace vemto::e2e

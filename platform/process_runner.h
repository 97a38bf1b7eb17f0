// Running a program to its end and reading its exit status, as a seam: the real runner
// for this system, recording stand-ins in tests. An argument vector, never a shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vemto {

struct RunResult {
  int exit_status = -1;  // the program's exit status; -1 when it did not start or was killed
  std::string output;    // what it wrote to its standard output and error, together
  std::string error;     // why it could not be started; empty otherwise
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (looked up on PATH) with the rest as its arguments and waits for it.
  virtual RunResult run(const std::vector<std::string>& argv) = 0;
};

// This system's runner, shared by the whole program.
std::shared_ptr<ProcessRunner> system_process_runner();

}  // namespace vemto

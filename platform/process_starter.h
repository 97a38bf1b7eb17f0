// Starting other programs (the file manager, the system's opener) as a seam: one real
// implementation for this system, recording stand-ins in tests. Programs get an argument
// vector, never a shell, and every child is reaped when it ends, so none is left a zombie.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/timing.h"

namespace vemto {

// A started program. It keeps running on its own; the studio never waits for it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Without waiting: whether the program has ended (and been reaped).
  virtual bool has_ended() const = 0;
};

struct StartResult {
  std::shared_ptr<ChildProcess> child;  // null when the start failed
  std::string error;                    // the failure's text
  bool ok() const { return child != nullptr; }
};

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;

  // The system the programs run on, named as "linux", "darwin" or "win32" are: what
  // decides which command shows a file.
  virtual std::string platform() const = 0;

  // Starts argv[0] (looked up on PATH) with the rest as its arguments and returns at once.
  virtual StartResult start(const std::vector<std::string>& argv) = 0;

  // The system's default open action for a path, as if the user opened it in the
  // desktop's shell. "" on success, else the failure's text.
  virtual std::string open_default(const std::string& path) = 0;

  // Asks the desktop's file manager to show `path` selected in its folder. False when
  // no file manager offers that or none answered in time.
  virtual bool show_selected(const std::string& path) = 0;
};

// This system's starter; `d.file_manager_wait` bounds a request to show a file.
std::shared_ptr<ProcessStarter> make_system_process_starter(const Durations& d = Durations{});

}  // namespace vemto

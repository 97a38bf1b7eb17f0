// One start of the real program on a scratch home: its window, its page in the remote
// inspector once the page has run its start-up, and a close request when it ends.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/json.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/inspector.h"
#include "tests/e2e/studio_process.h"

namespace vemto::e2e {

inline const std::string kStudioWindowTitle = "Vemto Video Studio 2.5.0";

class StudioSession {
 public:
  // Starts the program against site; its output goes to E2E_ARTIFACT_DIR/<log_name>.log.
  // Waits for the window and the page's start-up; failure() says what never came.
  StudioSession(const ScratchHome& home, const std::string& site, const std::string& log_name,
                const std::map<std::string, std::string>& extra_env = {});
  // Asks the window to close and waits for the program to end (killed otherwise).
  ~StudioSession();
  StudioSession(const StudioSession&) = delete;
  StudioSession& operator=(const StudioSession&) = delete;

  const std::string& failure() const { return failure_; }
  unsigned long window() const { return window_; }
  Inspector& page() { return *page_; }
  bool running() { return proc_ && proc_->running(); }

 private:
  std::unique_ptr<StudioProcess> proc_;
  std::unique_ptr<Inspector> page_;
  unsigned long window_ = 0;
  std::string failure_;
};

}  // namespace vemto::e2e

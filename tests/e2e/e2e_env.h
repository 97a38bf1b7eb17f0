// What every end-to-end test shares: the program's path, a scratch home per start, the
// environment the program runs in, and the waits.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace vemto::e2e {

using namespace std::chrono_literals;

// Generous: the first start of WebKit under a virtual display is slow on a small machine.
struct Waits {
  std::chrono::milliseconds window = 60s;  // until a window is shown
  std::chrono::milliseconds page = 60s;    // until the page is listed and loaded
  std::chrono::milliseconds exit = 20s;    // from a close request to the process's end
  std::chrono::milliseconds push = 20s;    // until a pushed script has run
};
inline const Waits kWaits;

inline const std::string kStudioExe = VEMTO_STUDIO_EXE;
inline const std::string kArtifacts = E2E_ARTIFACT_DIR;

// A fresh folder standing for the user's home, with its own XDG folders inside; removed
// when the last copy of it ends.
struct ScratchHome {
  ScratchHome();
  std::string root, home, config, data, cache;
  std::string data_folder() const { return config + "/VemtoVideo"; }
  // The program's environment: this home, the fake service, the inspector on its port.
  std::map<std::string, std::string> env(const std::string& site, int inspector_port) const;

 private:
  std::shared_ptr<vemto::testing::TempDir> dir_;
};

// For programs that open windows: without a display, runs this program again through the
// end-to-end wrapper (a private virtual display and session bus) and never returns unless
// that fails, which it reports under `name` and answers 2. With a display: returns -1.
int rerun_on_private_display(int argc, char** argv, const char* name);

}  // namespace vemto::e2e

// What every end-to-end test shares: the program's path, a scratch home per start, the
// environment the program runs in, and the waits.
#pragma once

#include <chrono>
#include <map>
#include <string>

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

// A fresh folder standing for the user's home, with its own XDG folders inside.
struct ScratchHome {
  ScratchHome();
  std::string root, home, config, data, cache;
  std::string data_folder() const { return config + "/VemtoVideo"; }
  // The program's environment: this home, the fake service, the inspector on its port.
  std::map<std::string, std::string> env(const std::string& site, int inspector_port) const;
};

}  // namespace vemto::e2e

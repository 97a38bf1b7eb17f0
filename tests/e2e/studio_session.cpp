#include "tests/e2e/studio_session.h"

#include "tests/e2e/x11_windows.h"

namespace vemto::e2e {

StudioSession::StudioSession(const ScratchHome& home, const std::string& site,
                             const std::string& log_name,
                             const std::map<std::string, std::string>& extra_env) {
  const int inspector_port = free_port();
  auto env = home.env(site, inspector_port);
  for (const auto& [k, v] : extra_env) env[k] = v;
  const std::string log = kArtifacts + "/" + log_name + ".log";
  proc_ = std::make_unique<StudioProcess>(kStudioExe, std::vector<std::string>{}, env, log);
  const auto win = wait_for_window(kStudioWindowTitle, kWaits.window);
  if (!win) {
    failure_ = "no studio window (see " + log + ")";
    return;
  }
  window_ = win->id;
  page_ = Inspector::connect(inspector_port, "http://127.0.0.1:", kWaits.page);
  if (!page_) {
    failure_ = "the studio page was never listed";
    return;
  }
  // The first poll has answered once the start-up snapshot is in: the gallery is drawn.
  const auto started = page_->wait_for(
      "typeof STATE === 'object' && STATE.modelsVersion !== undefined && "
      "location.href.startsWith('http://127.0.0.1:')",
      true, kWaits.page);
  if (started.value != true) failure_ = "the page never finished its start-up";
}

StudioSession::~StudioSession() {
  page_.reset();
  if (window_ && proc_ && proc_->running()) request_close(window_);
  if (proc_) proc_->wait_exit(kWaits.exit);
}

}  // namespace vemto::e2e

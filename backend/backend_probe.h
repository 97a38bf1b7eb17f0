// What tests and benchmarks may watch of the backend's background work, through
// BackendOptions::probe. The program itself passes none.
#pragma once

namespace vemto {

class BackendProbe {
 public:
  virtual ~BackendProbe() = default;

  // A wallet refresh was asked for (quiet: one that logs nothing).
  virtual void wallet_refresh(bool quiet) {}
  // A background thread of the backend started, or ended.
  virtual void thread_started() {}
  virtual void thread_ended() {}
};

}  // namespace vemto

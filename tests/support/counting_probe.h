// Counts what the backend's probe reports, so tests can check the wallet refreshes a
// job asked for and wait until every background thread has ended.
#pragma once

#include <atomic>

#include "backend/backend_probe.h"

namespace vemto {

class CountingProbe final : public BackendProbe {
 public:
  void wallet_refresh(bool quiet) override {
    ++fetch_wallet_calls;
    if (quiet) ++fetch_wallet_quiet_calls;
  }
  void thread_started() override { ++threads; }
  void thread_ended() override { --threads; }

  std::atomic<int> fetch_wallet_calls{0};
  std::atomic<int> fetch_wallet_quiet_calls{0};
  std::atomic<int> threads{0};  // background threads running now
};

}  // namespace vemto

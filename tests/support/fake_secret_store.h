// An in-memory credential store for tests: it can be told to refuse, as a locked or absent
// system store would, and counts the calls made to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace vemto {

class FakeSecretStore final : public SecretStore {
 public:
  SecretRead get(std::string_view name) override;
  bool set(std::string_view name, std::string_view value) override;
  bool remove(std::string_view name) override;
  bool available() override;

  // While refusing, every read answers "unusable" and every change fails, leaving the
  // entries as they were.
  void set_refusing(bool refusing);
  // While unreadable, reads answer "unusable" (a time-out, a D-Bus error) but changes
  // still work.
  void set_unreadable(bool unreadable);

  // While held, every call waits until release(), as a store waiting for the user to
  // unlock it would. waiting() counts the calls waiting now.
  void hold();
  void release();
  int waiting() const;
  // Waits until at least `n` calls are held; false when `limit` passed first.
  bool wait_for_waiting(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Direct access for arranging and checking a test, bypassing refusal and the counters.
  void put(std::string_view name, std::string_view value);
  std::optional<std::string> peek(std::string_view name) const;
  std::map<std::string, std::string> entries() const;

  int gets() const;
  int sets() const;
  int removes() const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::string, std::less<>> entries_;
  bool refusing_ = false;
  bool unreadable_ = false;

  void pass_gate();
  mutable std::mutex gate_m_;
  mutable std::condition_variable gate_cv_;
  bool held_ = false;
  int waiting_ = 0;
  int gets_ = 0, sets_ = 0, removes_ = 0;
};

}  // namespace vemto

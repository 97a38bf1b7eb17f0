/*
 * Keeps secrets in a map and lets a test block, refuse or count the calls made on it. The four
 * store calls first pass the gate and take m_ afterwards, so the two mutexes are never held
 * together, and put(), peek() and the switches keep working while calls are held. Reads and
 * changes are counted after the gate: a held call is not in the counters yet, a refused one is.
 */
#include "support/fake_secret_store.h"

namespace vemto {

void FakeSecretStore::pass_gate() {
  std::unique_lock<std::mutex> g(gate_m_);
  if (!held_) return;
  // The count goes up and is announced before the wait gives up the mutex, so wait_for_waiting()
  // cannot miss this call. Both kinds of waiter share one condition variable, hence notify_all()
  // and a predicate on each side.
  ++waiting_;
  gate_cv_.notify_all();
  gate_cv_.wait(g, [this] { return !held_; });
  --waiting_;
}

void FakeSecretStore::hold() {
  std::lock_guard<std::mutex> g(gate_m_);
  held_ = true;
}

void FakeSecretStore::release() {
  {
    std::lock_guard<std::mutex> g(gate_m_);
    held_ = false;
  }
  gate_cv_.notify_all();
}

int FakeSecretStore::waiting() const {
  std::lock_guard<std::mutex> g(gate_m_);
  return waiting_;
}

bool FakeSecretStore::wait_for_waiting(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> g(gate_m_);
  return gate_cv_.wait_for(g, limit, [&] { return waiting_ >= n; });
}

SecretRead FakeSecretStore::get(std::string_view name) {
  pass_gate();
  std::lock_guard<std::mutex> g(m_);
  ++gets_;
  SecretRead out;
  // Returned as constructed, with no status set, so a refusal cannot be mistaken for a missing
  // entry.
  if (refusing_ || unreadable_) return out;
  auto it = entries_.find(name);
  if (it == entries_.end()) {
    out.status = SecretRead::Status::missing;
  } else {
    out.status = SecretRead::Status::found;
    out.value = it->second;
  }
  return out;
}

bool FakeSecretStore::set(std::string_view name, std::string_view value) {
  pass_gate();
  std::lock_guard<std::mutex> g(m_);
  ++sets_;
  if (refusing_) return false;
  entries_.insert_or_assign(std::string(name), std::string(value));
  return true;
}

bool FakeSecretStore::remove(std::string_view name) {
  pass_gate();
  std::lock_guard<std::mutex> g(m_);
  ++removes_;
  if (refusing_) return false;
  // Removing a name that is not stored still succeeds; false is kept for refusal.
  if (auto it = entries_.find(name); it != entries_.end()) entries_.erase(it);
  return true;
}

bool FakeSecretStore::available() {
  pass_gate();
  std::lock_guard<std::mutex> g(m_);
  return !refusing_;
}

void FakeSecretStore::set_unreadable(bool unreadable) {
  std::lock_guard<std::mutex> g(m_);
  unreadable_ = unreadable;
}

void FakeSecretStore::set_refusing(bool refusing) {
  std::lock_guard<std::mutex> g(m_);
  refusing_ = refusing;
}

void FakeSecretStore::put(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> g(m_);
  entries_.insert_or_assign(std::string(name), std::string(value));
}

std::optional<std::string> FakeSecretStore::peek(std::string_view name) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> FakeSecretStore::entries() const {
  std::lock_guard<std::mutex> g(m_);
  return {entries_.begin(), entries_.end()};
}

int FakeSecretStore::gets() const {
  std::lock_guard<std::mutex> g(m_);
  return gets_;
}
int FakeSecretStore::sets() const {
  std::lock_guard<std::mutex> g(m_);
  return sets_;
}
int FakeSecretStore::removes() const {
  std::lock_guard<std::mutex> g(m_);
  return removes_;
}

}  // namespace vemto

// A value replaced by one thread while others read it: readers always get a whole copy,
// the old value or the new one, never a mixture.
#pragma once

#include <mutex>
#include <utility>

namespace vemto {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard<std::mutex> g(m_);
    v_ = std::move(v);
  }
  // Read-modify-write in one step. `f` must be short: no logging, no waiting, no I/O.
  template <class F>
  auto update(F&& f) {
    std::lock_guard<std::mutex> g(m_);
    return std::forward<F>(f)(v_);
  }

 private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace vemto

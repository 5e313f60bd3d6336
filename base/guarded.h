// A value threads share, with the lock that guards it: read as a copy,
// replaced whole, or used in place while the lock is held.
#pragma once

#include <utility>

#include "base/mutex.h"

namespace doz {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Get() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }
  // Puts `value` in place; returns the value it replaced.
  T Exchange(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::swap(value_, value);
    return value;
  }
  // fn(value) with the lock held (keep it short).
  template <typename Fn>
  auto With(Fn&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fn(value_);
  }

 private:
  mutable Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

}  // namespace doz

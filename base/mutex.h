// The program's mutex, its scoped lock and a condition variable, annotated
// for the thread-safety analysis (base/thread_annotations.h). A plain,
// non-recursive mutex: a thread that holds it must not take it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"

namespace doz {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The standard names, so the standard lock types and CondVar take it.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds the mutex for its lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Waits on a Mutex the caller holds; the mutex is released while waiting
// and held again on return.
class CondVar {
 public:
  void NotifyAll() { cv_.notify_all(); }
  template <typename Pred>
  void Wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    cv_.wait(mu, pred);
  }
  // True when `pred` held within `ms` milliseconds.
  template <typename Pred>
  bool WaitFor(Mutex& mu, int64_t ms, Pred pred) REQUIRES(mu) {
    return cv_.wait_for(mu, std::chrono::milliseconds(ms), pred);
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace doz

// Manual-reset events and the start/stop handshake of a worker thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mutex.h"
#include "platform/heartbeat.h"

namespace doz {

// Stays signalled until Reset, like a manual-reset event.
class ManualResetEvent {
 public:
  void Set() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    set_ = true;
    cv_.NotifyAll();
  }
  void Reset() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    set_ = false;
  }
  bool IsSet() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return set_;
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    cv_.Wait(mu_, [this]() REQUIRES(mu_) { return set_; });
  }
  // True when signalled within `ms` milliseconds.
  bool WaitFor(int64_t ms) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cv_.WaitFor(mu_, ms, [this]() REQUIRES(mu_) { return set_; });
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

// What the service host and a worker thread share: the worker signals
// `started` on entry and `stopped` on exit; the host sets `stop` to end it.
// The worker stamps `heartbeat` while it makes progress.
struct WorkerHandshake {
  std::atomic<bool> stop{false};
  ManualResetEvent started;
  ManualResetEvent stopped;
  Heartbeat heartbeat;

  void Prepare() {
    stop.store(false);
    started.Reset();
    stopped.Reset();
    heartbeat.Clear();
  }
};

}  // namespace doz

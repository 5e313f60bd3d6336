// Manual-reset events and the start/stop handshake of a worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace doz {

// Stays signalled until Reset, like a manual-reset event.
class ManualResetEvent {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = false;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mu_);
    return set_;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return set_; });
  }
  // True when signalled within `ms` milliseconds.
  bool WaitFor(int64_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;  // guarded by mu_
};

// What the service host and a worker thread share: the worker signals
// `started` on entry and `stopped` on exit; the host sets `stop` to end it.
struct WorkerHandshake {
  std::atomic<bool> stop{false};
  ManualResetEvent started;
  ManualResetEvent stopped;

  void Prepare() {
    stop.store(false);
    started.Reset();
    stopped.Reset();
  }
};

}  // namespace doz

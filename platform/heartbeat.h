// A worker thread's sign of progress. The thread stamps it (Beat) at least
// every few seconds while it works or waits; the probes (/livez, /healthz)
// and the service manager's watchdog read how old the last stamp is. The
// time comes from Env's monotonic clock, so tests move it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/env.h"

namespace doz {

class Heartbeat {
 public:
  // Stamps now.
  void Beat() {
    if (!paused_.load(std::memory_order_relaxed)) last_ms_.store(env().MonotonicMs());
  }
  // Milliseconds since the last stamp, at `now_ms` (Env's monotonic clock);
  // none before the first stamp.
  std::optional<int64_t> AgeMs(int64_t now_ms) const {
    const int64_t last = last_ms_.load();
    if (last == kNever) return std::nullopt;
    return now_ms > last ? now_ms - last : 0;
  }
  // Back to "never stamped" (a thread about to start).
  void Clear() { last_ms_.store(kNever); }

  // While paused, Beat stamps nothing: the thread looks stalled (tests).
  void PauseForTesting(bool paused) { paused_.store(paused); }

 private:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> last_ms_{kNever};
  std::atomic<bool> paused_{false};
};

}  // namespace doz

// When the console's listener cannot be opened: the cause in words, and
// when to try again.
//
// A port held by another program can stay held for hours. The server thread
// tries again after 1 s, then 2, 4, 8 ... and at most every 60 s, and tells
// the operator (standard error, the event log) once for each change of the
// cause, not once for each try.
#pragma once

#include <cstdint>
#include <string>

namespace doz {

// One failed attempt to open the listener.
struct ListenerFailure {
  const char* step = "";  // the call that failed: "socket", "bind" or "listen"
  // Its errno: EINVAL for a port outside 1-65535 or an address that is no
  // IP address.
  int error = 0;
  int port = 0;         // baseport as read for the attempt
  std::string address;  // console_address as read for the attempt (empty: every interface)
  std::string port_text;  // baseport as the settings file writes it (empty: not known)
};

// The cause in a sentence without a final stop, naming the port or address
// and what is wrong with it: "Console port 5000 is used by another program",
// "baseport 99999 is not a port (1 to 65535)", "baseport 'abc' is not a
// number (a port is 1 to 65535)".
std::string ListenerFailureText(const ListenerFailure& failure);

// The waits between attempts, and which failures are told. Times are the
// caller's monotonic milliseconds, so tests give any clock.
class ListenerRetry {
 public:
  ListenerRetry(int64_t first_wait_ms, int64_t longest_wait_ms)
      : first_wait_ms_(first_wait_ms), longest_wait_ms_(longest_wait_ms) {}

  // An attempt at `now_ms` failed with `cause` (ListenerFailureText). The
  // next attempt is due after the wait, which doubles with each failure of
  // the same cause up to the longest wait and starts again from the first
  // for a new cause. True when the cause differs from the last failure's:
  // that failure is the one to tell.
  [[nodiscard]] bool Failed(const std::string& cause, int64_t now_ms);
  // The listener is open: the next failure is told again and waits from
  // the first wait. True when failures came before (the recovery is told).
  [[nodiscard]] bool Opened();
  // The next attempt is due at once (the port or address was changed).
  void TryNow(int64_t now_ms) { next_attempt_ms_ = now_ms; }

  bool failing() const { return failures_ > 0; }
  // Failed attempts since the listener was last open.
  int failures() const { return failures_; }
  // The wait that followed the last failure.
  int64_t last_wait_ms() const { return last_wait_ms_; }
  bool Due(int64_t now_ms) const { return now_ms >= next_attempt_ms_; }
  int64_t next_attempt_ms() const { return next_attempt_ms_; }
  int64_t longest_wait_ms() const { return longest_wait_ms_; }

 private:
  int64_t first_wait_ms_;
  int64_t longest_wait_ms_;
  std::string cause_;  // of the last failure
  int failures_ = 0;
  int64_t last_wait_ms_ = 0;
  int64_t next_attempt_ms_ = 0;
};

}  // namespace doz

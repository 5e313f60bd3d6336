/*
 * Turns a failed attempt to open the console listener into one sentence and paces the attempts
 * that follow. ListenerFailureText checks the port range first, then an address that is no IP
 * address, and then picks a text by errno. ListenerRetry::Failed compares that text with the last
 * failure's text to decide whether it is told and how long to wait. Opened clears that state once
 * the listener is open.
 */
#include "webserver/listener_retry.h"

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "platform/net.h"
#include "platform/process.h"

namespace doz {

std::string ListenerFailureText(const ListenerFailure& f) {
  if (f.port < 1 || f.port > 65535) {
    // A text that is not a number reads as 0: it is named as it stands.
    const std::string_view text = Trim(f.port_text);
    // A leading minus is dropped before the strict parse, so "-5" counts as a number and gets the
    // port sentence below, while "abc" is quoted, cut to 40 characters.
    if (!text.empty() && !ParseStrictInt64(text.starts_with('-') ? text.substr(1) : text)) {
      return StrFormat("baseport '%s' is not a number (a port is 1 to 65535)",
                       std::string(text.substr(0, 40)).c_str());
    }
    return StrFormat("baseport %d is not a port (1 to 65535)", f.port);
  }
  const std::string on = f.address.empty() ? std::string() : " on " + f.address;
  // EINVAL is read as a bad address only when the address fails the IP check; otherwise it reaches
  // the default text with its errno.
  if (f.error == EINVAL && !net::IsBindAddress(f.address)) {
    return StrFormat("console_address '%s' is not an IP address", f.address.c_str());
  }
  switch (f.error) {
    case EADDRINUSE:
      return StrFormat("Console port %d%s is used by another program", f.port, on.c_str());
    case EACCES:
    case EPERM:
      return StrFormat("Console port %d%s may not be opened: permission denied%s", f.port,
                       on.c_str(), f.port < 1024 ? " (ports below 1024 need root)" : "");
    case EADDRNOTAVAIL:
      return StrFormat("Console address %s (console_address) is not an address of this machine",
                       f.address.c_str());
    default:
      return StrFormat("Console port %d%s cannot be opened: %s (%s() error %d)", f.port, on.c_str(),
                       SystemErrorText(f.error).c_str(), f.step, f.error);
  }
}

bool ListenerRetry::Failed(const std::string& cause, int64_t now_ms) {
  // The first failure since an open, or a new cause, restarts the wait from the first wait.
  const bool changed = failures_ == 0 || cause != cause_;
  if (changed) {
    cause_ = cause;
    last_wait_ms_ = first_wait_ms_;
  } else {
    // With waits of 1000 and 60000, one cause repeated gives 1000, 2000, 4000, and so on up to
    // 32000, then 60000 from then on.
    last_wait_ms_ = std::min(last_wait_ms_ * 2, longest_wait_ms_);
  }
  // A first wait of 0 or less still gives 1 ms, so Due(now_ms) is false right after a failure.
  last_wait_ms_ = std::max<int64_t>(last_wait_ms_, 1);
  ++failures_;
  next_attempt_ms_ = now_ms + last_wait_ms_;
  return changed;
}

bool ListenerRetry::Opened() {
  const bool was_failing = failures_ > 0;
  // next_attempt_ms_ is left as it was; only the failure state is cleared.
  failures_ = 0;
  cause_.clear();
  last_wait_ms_ = 0;
  return was_failing;
}

}  // namespace doz

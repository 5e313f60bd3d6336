// What the service host needs from the operating system: the service
// manager's notify socket, the system log, and the stop signals.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace doz {

// True when the process was started by the service manager (NOTIFY_SOCKET set).
bool ServiceManagerPresent();
// Sends one notify datagram ("READY=1", "STOPPING=1", "STATUS=..."); false
// when there is no notify socket or the send fails.
[[nodiscard]] bool ServiceNotify(const std::string& state);

// The service manager's watchdog time-out (WatchdogSec of the unit, handed
// over in WATCHDOG_USEC), in milliseconds; none when there is no watchdog
// for this process (the variable is missing or not a positive number, or
// WATCHDOG_PID names another process). The process must then send
// "WATCHDOG=1" more often than that, or it is restarted.
std::optional<int64_t> ServiceWatchdogMs();

// One error entry in the system log (facility daemon, priority err) under
// the identity `ident`, carrying the two texts.
void SystemLogError(const std::string& ident, const std::string& first, const std::string& second);

enum class StopSignal { kInterrupt, kQuit, kTerminate };

// Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread (so in every
// thread it starts later) and starts a thread that waits for them and calls
// `handler` on that thread. Other signals keep their default handling.
// SIGPIPE is ignored so writes on closed sockets report EPIPE.
void StartStopSignalThread(std::function<void(StopSignal)> handler);

}  // namespace doz

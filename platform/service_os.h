// What the service host needs from the operating system: running under the
// service manager and telling it the service's state, the system log, and
// the stop signals.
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

// The service's states as the service manager is told them.
enum ServiceState : int {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

// The one control the service acts on; any other asks for the state again.
inline constexpr int kServiceControlStop = 1;

// The error a service manager gives when the program was not started by it.
inline constexpr int kNotStartedByServiceManager = 1063;

// Tells the service manager the service's state: a pending state with its
// checkpoint and wait hint (how long until the next report), the running
// state (a stop is then accepted), or the stopped state with its exit code.
// 0, or the system's error code when it could not be told.
[[nodiscard]] int ServiceSetStatus(int state, int exit_code, int wait_hint_ms, unsigned checkpoint);

// Runs the service under the service manager: `service_main` on the thread
// the manager gives it (after the control handler is registered under
// `name`), `on_control` with each control the manager sends, on the
// manager's thread. Returns once the service has stopped: 0, or the
// system's error code when the service could not be run
// (kNotStartedByServiceManager when the program was started from a console
// or a shell, not by the manager).
[[nodiscard]] int RunServiceDispatcher(const std::string& name, std::function<void()> service_main,
                                       std::function<void(int control)> on_control);

enum class StopSignal { kInterrupt, kQuit, kTerminate };

// Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread (so in every
// thread it starts later) and starts a thread that waits for them and calls
// `handler` on that thread. Other signals keep their default handling.
// SIGPIPE is ignored so writes on closed sockets report EPIPE.
void StartStopSignalThread(std::function<void(StopSignal)> handler);

}  // namespace doz

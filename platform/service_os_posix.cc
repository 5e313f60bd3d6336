/*
 * Maps the service host's calls onto the service manager's notify protocol. ServiceSetStatus turns
 * each state into a datagram that ServiceNotify sends to the socket named by NOTIFY_SOCKET. The
 * watchdog time-out is read from the environment, and errors go to syslog. RunServiceDispatcher
 * runs only when NOTIFY_SOCKET is set. It first starts the stop-signal thread, which feeds every
 * stop signal to on_control as the stop control. Then it runs service_main on the calling thread.
 */
#include "platform/service_os.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/number.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace doz {

bool ServiceManagerPresent() {
  auto s = env().GetEnv("NOTIFY_SOCKET");
  return s.has_value() && !s->empty();
}

bool ServiceNotify(const std::string& state) {
  auto path = env().GetEnv("NOTIFY_SOCKET");
  if (!path || path->empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Rejects names that would fill sun_path. The length below counts only the name's bytes, so an
  // abstract name carries no trailing zeros.
  if (path->size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path->data(), path->size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // MSG_NOSIGNAL makes a socket the manager has closed give an error instead of SIGPIPE.
  ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                          reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

int ServiceSetStatus(int state, int exit_code, int wait_hint_ms, unsigned checkpoint) {
  std::string message;
  switch (state) {
    case kServiceRunning: message = "READY=1"; break;
    case kServiceStopPending: message = "STOPPING=1"; break;
    // An exit code of 3 gives "STATUS=Stopped (exit code 3)". Start pending and any unknown state
    // fall to the default and only report progress.
    case kServiceStopped: message = "STATUS=Stopped (exit code " + std::to_string(exit_code) + ")"; break;
    default:
      message = "STATUS=Starting (checkpoint " + std::to_string(checkpoint) + ", wait hint " +
                std::to_string(wait_hint_ms) + " ms)";
      break;
  }
  if (ServiceNotify(message)) return 0;
  // ServiceNotify also fails without a system call when NOTIFY_SOCKET is missing, and errno may
  // then hold 0. EIO stands in for it, so a failure is never 0.
  return errno != 0 ? errno : EIO;
}

int RunServiceDispatcher(const std::string&, std::function<void()> service_main,
                         std::function<void(int control)> on_control) {
  if (!ServiceManagerPresent()) return kNotStartedByServiceManager;
  // systemd's stop is SIGTERM; the other stop signals play it too.
  StartStopSignalThread([on_control = std::move(on_control)](StopSignal) { on_control(kServiceControlStop); });
  service_main();
  return 0;
}

namespace {

std::optional<int64_t> PositiveNumber(const std::string& text) {
  const std::optional<int64_t> n = ParseDigits(text);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::optional<int64_t> ServiceWatchdogMs() {
  const std::optional<std::string> usec = env().GetEnv("WATCHDOG_USEC");
  if (!usec) return std::nullopt;
  const std::optional<int64_t> us = PositiveNumber(*usec);
  if (!us) return std::nullopt;
  if (const std::optional<std::string> pid = env().GetEnv("WATCHDOG_PID"); pid && !pid->empty()) {
    // A pid that is not a positive number also yields none, since the empty optional never equals
    // getpid().
    if (PositiveNumber(*pid) != static_cast<int64_t>(::getpid())) return std::nullopt;
  }
  // WATCHDOG_USEC=30000000 gives 30000 ms. 500 would give 0, which is raised to 1.
  return std::max<int64_t>(*us / 1000, 1);
}

void SystemLogError(const std::string& ident, const std::string& first, const std::string& second) {
  openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s %s", first.c_str(), second.c_str());
  closelog();
}

void StartStopSignalThread(std::function<void(StopSignal)> handler) {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  // The mask is set before the thread starts so that the thread inherits it. The three signals
  // then stay pending until sigwait takes them, instead of running their default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  StartDetachedThread("stop signals", [set, handler = std::move(handler)] {
    for (;;) {
      int sig = 0;
      // A failed wait is simply retried. The thread never ends.
      if (sigwait(&set, &sig) != 0) continue;
      switch (sig) {
        case SIGINT: handler(StopSignal::kInterrupt); break;
        case SIGQUIT: handler(StopSignal::kQuit); break;
        case SIGTERM: handler(StopSignal::kTerminate); break;
        default: break;
      }
    }
  });
}

}  // namespace doz

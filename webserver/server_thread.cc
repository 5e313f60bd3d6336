// The server thread: the loop that opens the listener (again after a
// failure, or on a new port), polls the connections and follows a stop.
// Other threads touch only the handshake (stop flag, started/stopped
// events) and the restart event, which are synchronised by themselves.
//
// A port change from the settings page opens the new listener first
// (OpenConsoleListenerAhead, from the handler, on this thread): a port that
// cannot be opened is refused and the console stays where it is; one that
// can listens at once, beside the old one, which serves on until the reply
// is out, and is then taken over on restart.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "base/version.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "platform/std_streams.h"
#include "settings/setting_keys.h"
#include "settings/settings.h"
#include "webserver/http_server.h"
#include "webserver/listener_retry.h"
#include "webserver/server_progress.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

// The listener the settings page opened on the new port, until the server
// loop takes it over at its restart.
struct ListenerAhead {
  Mutex mu;
  net::Socket socket GUARDED_BY(mu) = net::kNoSocket;
  int port GUARDED_BY(mu) = 0;
};
ListenerAhead& Ahead() {
  static ListenerAhead ahead;
  return ahead;
}

// The listener opened ahead for `port`, taken out; none when there is none
// (or it was for another port: it is closed).
std::optional<net::Socket> TakeListenerAhead(int port) {
  ListenerAhead& a = Ahead();
  MutexLock lock(a.mu);
  const net::Socket s = std::exchange(a.socket, net::kNoSocket);
  if (s == net::kNoSocket) return std::nullopt;
  if (a.port == port) return s;
  (void)net::Close(s);  // the descriptor is freed either way
  return std::nullopt;
}

// The lines of an open listener: the console's own, and its address.
void TellListenerOpen(const HttpServer& server, int port) {
  // fixed text
  ServerProgress("WinSock 2.0 Initialized\n");
  ServerProgress(StrFormat("HTTP Server open on port %d @ %s\n", port,
                           server.document_root().c_str()));
  ServerProgress(StrFormat("Console: %s\n", ConsoleUrlFor(server.bound_address(), port).c_str()));
}

std::string WaitText(int64_t ms) {
  return ms % 1000 == 0 ? StrFormat("%lld s", static_cast<long long>(ms / 1000))
                        : StrFormat("%lld ms", static_cast<long long>(ms));
}

// A failure whose cause differs from the one before: the console lines of
// a failed open, and the cause in words with what happens next, on standard
// error and in the event log.
void TellListenerFailure(const ListenerFailure& failure, const ListenerRetry& retry) {
  // fixed text
  ServerProgress("WinSock 2.0 Initialized\n");
  ServerProgress(StrFormat("HTTP %s() error #%d\n", failure.step, failure.error));
  ServerProgress("HTTP Socket Error\n");

  const std::string what =
      StrFormat("%s: the console is closed; trying again in %s, then less often (at least every %s)",
                ListenerFailureText(failure).c_str(), WaitText(retry.last_wait_ms()).c_str(),
                WaitText(retry.longest_wait_ms()).c_str());
  StdErr(what + ".\n");
  AppendToLogFormatted(kLogError, "Error opening %s connection: %d. %s.",  // fixed text
                       kServiceName, failure.error, what.c_str());
}

// Until the listener is open: one attempt when the next is due, else a wait
// of at most the poll time-out (so a stop is seen), which ends early when
// the port or address changes (on the settings page, or in the file). True
// once the listener is open.
bool OpenWhenDue(HttpServer& server, ManualResetEvent& restart, ListenerRetry& retry,
                 ListenerFailure& failed, const Settings& settings, const ServerTimings& timings) {
  if (retry.failing()) {
    const int64_t now = env().MonotonicMs();
    if (!retry.Due(now)) {
      const int64_t slice =
          std::min<int64_t>(retry.next_attempt_ms() - now, timings.poll_timeout_ms);
      if (restart.WaitFor(slice)) {
        restart.Reset();
        retry.TryNow(env().MonotonicMs());
      } else if (settings.ReadInt("baseport") != failed.port ||
                 settings.ReadText("console_address", kMaxConsoleSettingChars) !=
                     failed.address) {
        retry.TryNow(env().MonotonicMs());
      }
      return false;
    }
  }
  const int port = settings.ReadInt("baseport");
  if (server.OpenListener(port, &failed) != 0) {
    failed.port_text = settings.ReadText("baseport", 40);
    if (retry.Failed(ListenerFailureText(failed), env().MonotonicMs())) {
      TellListenerFailure(failed, retry);
    }
    return false;
  }
  if (retry.Opened()) {
    AppendToLogFormatted(kLogInfo, "The console listens on port %d again.", port);
  }
  TellListenerOpen(server, port);
  return true;
}

}  // namespace

WorkerHandshake& ServerHandshake() {
  static WorkerHandshake handshake;
  return handshake;
}

ManualResetEvent& ServerRestartEvent() {
  static ManualResetEvent restart;
  return restart;
}

bool OpenConsoleListenerAhead(int port, ListenerFailure* failure) {
  net::Socket s = net::kNoSocket;
  if (OpenListeningSocket(port, Settings().ReadText("console_address", kMaxConsoleSettingChars),
                          &s, failure) != 0) {
    return false;
  }
  ListenerAhead& a = Ahead();
  MutexLock lock(a.mu);
  if (a.socket != net::kNoSocket) (void)net::Close(a.socket);  // freed either way
  a.socket = s;
  a.port = port;
  return true;
}

void DropConsoleListenerAhead() {
  ListenerAhead& a = Ahead();
  MutexLock lock(a.mu);
  if (a.socket != net::kNoSocket) (void)net::Close(a.socket);  // freed either way
  a.socket = net::kNoSocket;
}

std::string ConsoleUrlFor(std::string address, int port) {
  // Every interface (IPv4, or IPv6 and so IPv4 too): this machine's loopback.
  if (address.empty() || address == "0.0.0.0" || address == "::") address = "127.0.0.1";
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return StrFormat("http://%s:%d/", address.c_str(), port);
}

void RunWebServer(WorkerHandshake& handshake, ManualResetEvent& restart,
                  const std::string& document_root, const ServerTimings& timings) {
  Settings settings;
  HttpServer server(document_root, timings);
  // Stamped once a round: a poll waits at most a second.
  handshake.heartbeat.Beat();
  handshake.started.Set();
  restart.Reset();
  bool listening = false;
  // When the listener reopens after a restart was asked for; false while
  // none was (a flag and a time: GCC 12 for Windows takes an optional here
  // for one used before it is set).
  bool restarting = false;
  int64_t restart_at = 0;
  ListenerRetry retry(timings.retry_ms, timings.retry_longest_ms);
  ListenerFailure failed;  // the last failed attempt
  while (!handshake.stop.load()) {
    handshake.heartbeat.Beat();
    if (!listening) {
      listening = OpenWhenDue(server, restart, retry, failed, settings, timings);
      if (!listening) continue;
    }
    // The restart event is only ever set by a handler on this thread. The
    // old port serves on for the restart delay, so the reply that changed
    // the port goes out; then everything closes and the listener opens
    // again on the port the settings now hold.
    if (restart.IsSet() && !restarting) {
      restarting = true;
      restart_at = env().MonotonicMs() + timings.restart_delay_ms;
    }
    if (!restarting) {
      server.Poll();
      continue;
    }
    if (int64_t left = restart_at - env().MonotonicMs(); left > 0) {
      server.Poll(left);
      continue;
    }
    restarting = false;
    listening = false;
    server.CloseAllConnections();
    restart.Reset();
    // The new port's listener, opened by the settings page, is taken over;
    // without one the loop opens the port the settings now hold.
    const int port = settings.ReadInt("baseport");
    if (std::optional<net::Socket> ahead = TakeListenerAhead(port)) {
      server.AdoptListener(*ahead);
      listening = true;
      TellListenerOpen(server, port);
    }
  }
  server.CloseAllConnections();
  DropConsoleListenerAhead();
  handshake.stopped.Set();
}

void WebServerThread() {
  RunWebServer(ServerHandshake(), ServerRestartEvent(), WwwDir(), ServerTimings{});
}

}  // namespace doz

// Whether the client is alive and well, for the probes (/livez, /healthz),
// /metrics and the service manager's watchdog.
//
// Alive: both worker threads make progress. Each stamps its heartbeat
// (WorkerHandshake::heartbeat) at least every few seconds while it works
// or waits: the inbox thread at every 2-second step of its wait, between
// accounts, and with each request and each piece of a download; the server
// loop once a round (a poll waits at most a second). A heartbeat older than
// its thread's limit means the thread is stalled:
//
//   inbox thread  120 s  (a request may wait 40 s to connect and 40 s more
//                         for a byte, and a slow server gets a 60 s window)
//   server loop    30 s  (a console handler that asks a content server,
//                         such as a registration, may hold it longer: then
//                         it shows as stalled until the handler returns)
//
// Well: alive, and no account's latest cycle failed. Until an account has
// had a cycle in this run, its failures are those accounts.xml keeps; an
// account that never ran has failed nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace doz {

inline constexpr int64_t kInboxStallLimitMs = 120'000;
inline constexpr int64_t kServerStallLimitMs = 30'000;

struct ThreadProgress {
  const char* name;   // "inbox", "server"
  const char* shown;  // "the inbox thread", "the server loop"
  int64_t limit_ms;
  std::optional<int64_t> age_ms;  // since its last stamp; none: not running
  bool stalled() const { return !age_ms || *age_ms > limit_ms; }
};

// The inbox thread's and the server loop's progress, now.
std::vector<ThreadProgress> WorkerThreadsProgress();
// True while neither is stalled.
bool WorkerThreadsMakeProgress();

struct AccountHealth {
  std::string serial;
  bool failing = false;      // its latest cycle failed
  int failures = 0;          // cycles in a row with a problem
  std::string error;         // the latest problem in plain words
};
// Every account of the list, in its order.
std::vector<AccountHealth> AccountsHealth();

}  // namespace doz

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
// Well: alive, and no account's latest cycle failed, this run's or the
// last before the start (kept across restarts, inbox/health_file.h). An
// account the board knows nothing of has the failures accounts.xml keeps;
// an account that never ran has failed nothing.
//
// What a probe tells: to a peer that may read the console (this machine,
// or another with the password), each failing account's serial and its
// latest problem in words; to any other machine, each failing account's
// place in the list, its state and a reason from a fixed list
// (HealthReasonText), never a serial, a server's address or text, or a
// file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inbox/activity.h"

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
  ProblemCause::Kind cause = ProblemCause::Kind::kOther;  // what it is about
  bool before_start = false;  // the failures are those accounts.xml keeps
};
// The reason a probe gives another machine without the password: one of a
// fixed list of short texts, by what the problem is about.
const char* HealthReasonText(const AccountHealth& health);

// A probe's reply stays within this many bytes whatever the number of
// accounts: every text in it is cut to kMaxHealthTextBytes (in its JSON
// form), and at most kMaxHealthAccounts failing accounts are listed (the
// rest are counted).
inline constexpr size_t kMaxHealthTextBytes = 256;
inline constexpr size_t kMaxHealthAccounts = 64;
inline constexpr size_t kMaxHealthReplyBytes = 64 * 1024;
// Every account of the list, in its order.
std::vector<AccountHealth> AccountsHealth();

}  // namespace doz

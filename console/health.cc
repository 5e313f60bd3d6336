// The probes: /livez (the threads make progress) and /healthz (and every
// account's latest cycle went well), each 200 {"status":"ok"} or 503 with
// the reasons; see console/health.h and docs/status.md.
#include "console/health.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "console/console.h"
#include "console/reply_text.h"
#include "inbox/activity.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "store/store.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

std::string ThreadReason(const ThreadProgress& t) {
  if (!t.age_ms) return StrFormat("%s is not running", t.shown);
  return StrFormat("%s made no progress for %lld s (limit %lld s)", t.shown,
                   static_cast<long long>(*t.age_ms / 1000),
                   static_cast<long long>(t.limit_ms / 1000));
}

std::string ThreadJson(const ThreadProgress& t) {
  return "{\"thread\":" + JsonString(t.name) + ",\"seconds_since_progress\":" +
         (t.age_ms ? std::to_string(*t.age_ms / 1000) : std::string("null")) +
         ",\"limit_seconds\":" + std::to_string(t.limit_ms / 1000) + "}";
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out + "]";
}

// The stalled threads: their reasons (as JSON strings) and descriptions.
void StalledThreads(std::vector<std::string>* reasons, std::vector<std::string>* threads) {
  for (const ThreadProgress& t : WorkerThreadsProgress()) {
    if (!t.stalled()) continue;
    reasons->push_back(JsonString(ThreadReason(t)));
    threads->push_back(ThreadJson(t));
  }
}

}  // namespace

std::vector<ThreadProgress> WorkerThreadsProgress() {
  const int64_t now = env().MonotonicMs();
  return {
      {"inbox", "the inbox thread", kInboxStallLimitMs, InboxHandshake().heartbeat.AgeMs(now)},
      {"server", "the server loop", kServerStallLimitMs, ServerHandshake().heartbeat.AgeMs(now)},
  };
}

bool WorkerThreadsMakeProgress() {
  const std::vector<ThreadProgress> threads = WorkerThreadsProgress();
  return std::none_of(threads.begin(), threads.end(),
                      [](const ThreadProgress& t) { return t.stalled(); });
}

std::vector<AccountHealth> AccountsHealth() {
  const ActivitySnapshot board = Activity().Snapshot();
  std::vector<AccountRecord> records;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    records = list.Snapshot();
  }
  std::vector<AccountHealth> health;
  for (const AccountRecord& record : records) {
    AccountHealth h;
    h.serial = record.serial.str();
    const auto seen = std::find_if(board.accounts.begin(), board.accounts.end(),
                                   [&](const AccountActivity& a) { return a.serial == h.serial; });
    if (seen != board.accounts.end() && seen->last_attempt > 0) {
      h.failures = seen->consecutive_failures;
      h.error = seen->last_error;
    } else {
      // No cycle in this run yet: what accounts.xml remembers.
      h.failures = std::max(record.failedfilecount, 0);
      if (h.failures > 0) h.error = "the inbox could not be read (before the last start)";
    }
    h.failing = h.failures > 0;
    if (h.failing && h.error.empty()) h.error = "the last cycle failed";
    health.push_back(std::move(h));
  }
  return health;
}

Reply xlivez(const Query& /*query*/) {
  std::vector<std::string> reasons, threads;
  StalledThreads(&reasons, &threads);
  if (reasons.empty()) return Reply::Json("{\"status\":\"ok\"}");
  return Reply::Json("{\"status\":\"stalled\",\"reasons\":" + JsonList(reasons) +
                         ",\"threads\":" + JsonList(threads) + "}",
                     HttpStatus::kUnavailable);
}

Reply xhealthz(const Query& /*query*/) {
  std::vector<std::string> reasons, threads, accounts;
  StalledThreads(&reasons, &threads);
  for (const AccountHealth& a : AccountsHealth()) {
    if (!a.failing) continue;
    reasons.push_back(JsonString(StrFormat("account QRVP-%s failing (%d failed cycle%s in a row): %s",
                                           a.serial.c_str(), a.failures,
                                           a.failures == 1 ? "" : "s", a.error.c_str())));
    accounts.push_back("{\"serial\":" + JsonString(a.serial) + ",\"error\":" +
                       JsonString(a.error) + ",\"failures\":" + std::to_string(a.failures) + "}");
  }
  if (reasons.empty()) return Reply::Json("{\"status\":\"ok\"}");
  return Reply::Json("{\"status\":\"failing\",\"reasons\":" + JsonList(reasons) +
                         ",\"accounts\":" + JsonList(accounts) + ",\"threads\":" +
                         JsonList(threads) + "}",
                     HttpStatus::kUnavailable);
}

}  // namespace doz

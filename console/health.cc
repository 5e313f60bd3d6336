// The probes: /livez (the threads make progress) and /healthz (and every
// account's latest cycle went well), each 200 {"status":"ok"} or 503 with
// the reasons, bounded in size; see console/health.h and docs/status.md.
#include "console/health.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/escape.h"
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

// A thread with no age has never stamped its heartbeat. Otherwise ages are whole seconds, cut
// down: 125,400 ms against a 120,000 ms limit reads "made no progress for 125 s (limit 120 s)".
std::string ThreadReason(const ThreadProgress& t) {
  if (!t.age_ms) return StrFormat("%s is not running", t.shown);
  return StrFormat("%s made no progress for %lld s (limit %lld s)", t.shown,
                   static_cast<long long>(*t.age_ms / 1000),
                   static_cast<long long>(t.limit_ms / 1000));
}

// A thread that is not running shows null for seconds_since_progress rather than a number.
std::string ThreadJson(const ThreadProgress& t) {
  return "{\"thread\":" + JsonString(t.name) + ",\"seconds_since_progress\":" +
         (t.age_ms ? std::to_string(*t.age_ms / 1000) : std::string("null")) +
         ",\"limit_seconds\":" + std::to_string(t.limit_ms / 1000) + "}";
}

// The items are already JSON text and are joined as they stand, without escaping; an empty vector
// gives "[]".
std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out + "]";
}

// The stalled threads: their reasons (as JSON strings) and descriptions.
void StalledThreads(std::vector<std::string>* reasons, std::vector<std::string>* threads) {
  // Both vectors grow together, so entry i of `reasons` and entry i of `threads` describe the same
  // stalled thread.
  for (const ThreadProgress& t : WorkerThreadsProgress()) {
    if (!t.stalled()) continue;
    reasons->push_back(JsonString(ThreadReason(t)));
    threads->push_back(ThreadJson(t));
  }
}

// `text` as a JSON string of at most kMaxHealthTextBytes bytes, quotes
// included: cut before a character that does not fit whole, with "..."
// after the cut.
std::string CappedJson(std::string_view text) {
  std::string json = JsonString(text);
  // Short texts go back whole; only an over-long one is rebuilt piece by piece below.
  if (json.size() <= kMaxHealthTextBytes) return json;
  // The text is made valid UTF-8 first, so the lengths read from lead bytes below fall on whole
  // characters.
  const std::string valid = ValidUtf8(text);
  std::string out = "\"";
  constexpr size_t kTail = 4;  // "..." and the closing quote
  for (size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    // The character's length comes from its lead byte: 0xF0 and up is four bytes, 0xE0 three, 0xC0
    // two, anything else one.
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const std::string piece = JsonEscape(std::string_view(valid).substr(i, len));
    // The size is measured after escaping, because escaping can lengthen a piece (a quote becomes
    // two bytes). kTail bytes stay free, so "..." and the closing quote always fit within
    // kMaxHealthTextBytes.
    if (out.size() + piece.size() + kTail > kMaxHealthTextBytes) break;
    out += piece;
    i += len;
  }
  return out + "...\"";
}

}  // namespace

const char* HealthReasonText(const AccountHealth& h) {
  // Failures taken from accounts.xml carry no cause (it stays kOther), so they get their own text
  // ahead of the switch.
  if (h.before_start) return "failing before the last start";
  using Kind = ProblemCause::Kind;
  switch (h.cause) {
    case Kind::kUnreachable: return "content server not reachable";
    case Kind::kServerFault: return "content server answered with an error";
    case Kind::kRefused: return "content server refused the account";
    case Kind::kDiskFull: return "content folder's disk is full";
    case Kind::kDisk: return "content folder cannot be written";
    case Kind::kLocal: return "this machine ran short of descriptors or memory";
    // kOther, and any kind not listed, falls through to the general text.
    case Kind::kOther: break;
  }
  return "the last cycle failed";
}

std::vector<ThreadProgress> WorkerThreadsProgress() {
  // One reading of the clock serves both threads, so their ages are measured from the same
  // instant.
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
    // The account list is copied under its mutex. The lock ends with the block, before the board
    // is searched.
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
    // A board entry that never tried a cycle and was not restored counts as no entry, so
    // accounts.xml's count is used.
    if (seen != board.accounts.end() && (seen->last_attempt > 0 || seen->restored)) {
      h.failures = seen->consecutive_failures;
      h.error = seen->last_error;
      h.cause = seen->cause.kind;
    } else {
      // Nothing on the board, not even from before the start: what
      // accounts.xml remembers.
      h.failures = std::max(record.failedfilecount, 0);
      h.before_start = h.failures > 0;
      if (h.failures > 0) h.error = "the inbox could not be read (before the last start)";
    }
    h.failing = h.failures > 0;
    // Every failing account gets some text, even when its cause left no error.
    if (h.failing && h.error.empty()) h.error = "the last cycle failed";
    health.push_back(std::move(h));
  }
  return health;
}

// Only the threads matter here; failing accounts never make /livez fail.
Reply xlivez(const Query& /*query*/) {
  std::vector<std::string> reasons, threads;
  StalledThreads(&reasons, &threads);
  if (reasons.empty()) return Reply::Json("{\"status\":\"ok\"}");
  return Reply::Json("{\"status\":\"stalled\",\"reasons\":" + JsonList(reasons) +
                         ",\"threads\":" + JsonList(threads) + "}",
                     HttpStatus::kUnavailable);
}

Reply xhealthz(const Query& query) {
  // Another machine without the password learns states and reasons from a
  // fixed list; the list of failing accounts is bounded either way.
  const bool full = query.peer_reads_console();
  std::vector<std::string> reasons, threads, accounts;
  StalledThreads(&reasons, &threads);
  // `position` counts every account, failing or not, so the number shown is the account's 1-based
  // place in the whole list.
  size_t failing = 0, position = 0;
  for (const AccountHealth& a : AccountsHealth()) {
    ++position;
    // Failing accounts past the limit are still counted. With 70 failing, 64 are listed and 6 are
    // reported as more.
    if (!a.failing || ++failing > kMaxHealthAccounts) continue;
    const std::string cycles =
        StrFormat("(%d failed cycle%s in a row)", a.failures, a.failures == 1 ? "" : "s");
    if (full) {
      // Serials and errors can be any length, so they are capped. The fixed reasons in the other
      // branch are short and need no cap.
      reasons.push_back(CappedJson(StrFormat("account QRVP-%s failing %s: %s", a.serial.c_str(),
                                             cycles.c_str(), a.error.c_str())));
      accounts.push_back("{\"serial\":" + CappedJson(a.serial) + ",\"error\":" +
                         CappedJson(a.error) + ",\"failures\":" + std::to_string(a.failures) +
                         "}");
    } else {
      const char* reason = HealthReasonText(a);
      reasons.push_back(
          JsonString(StrFormat("account %zu failing %s: %s", position, cycles.c_str(), reason)));
      accounts.push_back("{\"account\":" + std::to_string(position) +
                         ",\"state\":\"failing\",\"reason\":" + JsonString(reason) +
                         ",\"failures\":" + std::to_string(a.failures) + "}");
    }
  }
  std::string more;
  if (failing > kMaxHealthAccounts) {
    const size_t unlisted = failing - kMaxHealthAccounts;
    reasons.push_back(JsonString(StrFormat("%zu more account%s failing", unlisted,
                                           unlisted == 1 ? "" : "s")));
    more = ",\"more_accounts\":" + std::to_string(unlisted);
  }
  // With no reasons there is no stalled thread and no failing account, since unlisted failing
  // accounts also add a reason.
  if (reasons.empty()) return Reply::Json("{\"status\":\"ok\"}");
  return Reply::Json("{\"status\":\"failing\",\"reasons\":" + JsonList(reasons) +
                         ",\"accounts\":" + JsonList(accounts) + more + ",\"threads\":" +
                         JsonList(threads) + "}",
                     HttpStatus::kUnavailable);
}

}  // namespace doz

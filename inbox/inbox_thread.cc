// The inbox thread and its schedule. It owns each cycle's record cache,
// writer and placement; what they hand to workers is said where they are.
//
// DESIGN: the thread works on private copies of the account records (a
// snapshot taken under the account lock, AccountList().mutex()) and never
// holds the lock during network work; at the end of a pass or status pass it
// merges the copies back by serial and saves accounts.xml under the lock.
// The stop flag (InboxHandshake().stop) and the force flag (ForceFlag()) are
// atomics written by other threads and polled here. The stop flag is seen
// every 2 seconds of waiting, between accounts and deliveries, and by the
// transfer in progress. A pass takes the force flag when it starts; one set
// during a pass starts the next pass as soon as this one ends. Schedule()
// is touched by this thread only. The thread's RequestContext (its
// RequestScope) bounds every request made on it: the stop flag, and the
// heartbeat (InboxHandshake().heartbeat), stamped with each request and
// each piece of a download, as at every step of the wait and between
// accounts, so a gap of more than a few seconds means it waits on the
// network (at most a time-out) or is stuck.
//
// A check of one account (RequestAccountCheck) waits in the checks' queue
// (inbox/schedule.h), under its own lock, until the waiting thread takes
// it: each 2-second step of the wait runs the cycles of the checks that are
// due. The first pass after
// a start leaves a check for each account it skipped only because its last
// inbox was under a minute old, so every account is checked within a
// minute of the start, each as soon as the one-minute rule lets it.
//
// Each account's health is kept across restarts (inbox/health_file.h):
// given back to the board when the thread starts, saved after a cycle that
// changed an account's state and at the end of every pass.
//
// Every pass runs inside a guard: an exception (even std::bad_alloc) ends
// that pass with a level 3 line, never the thread; what the pass did until
// then is merged back and saved. This machine running short of descriptors
// or memory (a request that cannot open a socket, a download whose file
// cannot be opened) is no server's fault and no account's: the account's
// cycle is run again once the shortage passed (waiting 2 seconds at a
// time, 30 seconds at most in a pass), nothing is counted against it, and
// accounts a pass could not reach are tried by the next status pass.
#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/health_file.h"
#include "inbox/inbox.h"
#include "inbox/schedule.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/timeutil.h"
#include "serverclient/http_request.h"
#include "settings/settings.h"

namespace doz {
namespace {

constexpr size_t kMaxSettingText = 259;
constexpr int64_t kDueAfterSeconds = 60;
constexpr int64_t kShortageWaitMs = 2'000;
constexpr int kMaxShortageWaits = 15;  // in one pass

long long LL(int64_t v) { return static_cast<long long>(v); }

void Beat() { InboxHandshake().heartbeat.Beat(); }

std::vector<AccountRecord> TakeSnapshot() {
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  return list.Snapshot();
}

// A save this machine was too short of descriptors to make is made once
// the shortage passed; the list stays merged meanwhile, without the lock.
void SaveAfterShortage(CAcctList& list) {
  for (int wait = 0; wait < kMaxShortageWaits && ShortageNow() != 0; ++wait) {
    if (InboxHandshake().stop.load()) return;
    env().SleepMs(kShortageWaitMs);
    Beat();
    MutexLock lock(list.mutex());
    if (SaveAccountStore(list)) {
      AppendToLogFormatted(kLogInfo, "accounts.xml saved once the shortage of open files passed.");
      return;
    }
  }
}

// Merges the copies back and saves accounts.xml, then keeps the accounts'
// health (inbox/health_file.h).
void MergeBackAndSave(const std::vector<AccountRecord>& snapshot) {
  CAcctList& list = AccountList();
  bool saved = false;
  {
    MutexLock lock(list.mutex());
    list.MergeBack(snapshot);
    // A list empty from the start is saved only when a save failed before
    // (an account deleted from the console whose save did not succeed).
    saved = (snapshot.empty() && !list.save_due()) || SaveAccountStore(list);
  }
  if (!saved) SaveAfterShortage(list);
  KeepAccountHealth();
}

// Accounts a pass could not reach because this machine stayed short of
// descriptors or memory; the status passes try them. This thread's only.
std::set<std::string>& Unreached() {
  static std::set<std::string> serials;
  return serials;
}

// The account's cycle; the errno of a shortage of descriptors or memory
// its requests and downloads met (told to the thread's RequestContext), or 0.
int RunCycleForShortage(AccountRecord& account) {
  RequestScope* scope = RequestScope::Current();
  if (scope != nullptr) scope->TakeShortage();  // what came before is not this cycle's
  RunAccountCycle(account);
  ReturnFreedMemory();  // what the cycle held goes back to the system, not to this heap only
  return scope != nullptr ? scope->TakeShortage() : 0;
}

// Runs the account's cycle; when this machine ran short during it, waits
// for the shortage to pass and runs it again. False when the shortage
// outlasted the pass's waits (*waits counts them) or a stop came: the pass
// ends there.
bool RunCycleThroughShortage(AccountRecord& account, int* waits) {
  const std::string serial = account.serial.str();
  for (;;) {
    const int shortage = RunCycleForShortage(account);
    if (shortage == 0) return true;
    if (StopRequested()) return false;
    const std::string why = SystemErrorText(shortage);
    if (*waits >= kMaxShortageWaits) {
      AppendToLogFormatted(kLogError,
                           "Inbox pass ended at account QRVP-%s: this machine still runs short "
                           "(%s). The accounts not reached are tried again within 5 minutes.",
                           serial.c_str(), why.c_str());
      return false;
    }
    ++*waits;
    AppendToLogFormatted(kLogWarning,
                         "This machine ran short (%s) in the cycle of QRVP-%s, not its servers: "
                         "the cycle runs again in %lld seconds.",
                         why.c_str(), serial.c_str(), LL(kShortageWaitMs / 1000));
    env().SleepMs(kShortageWaitMs);
    Beat();
  }
}

// A pending network rename (network -> network_target) is carried out once.
void NetworkRenameCheck() {
  Settings settings;
  std::string from = settings.ReadText("network", kMaxSettingText);
  std::string to = settings.ReadText("network_target", kMaxSettingText);
  if (from.empty() || to.empty() || from == to) return;
  int id = settings.ReadInt("network_target_id");
  MigrateNetworkReferences(from, id, to);
  // A write that fails is logged; the rename is then carried out again at
  // the next check, and finds the references moved already.
  (void)settings.WriteText("network", to);
}

void ReadScheduleSettings() {
  Settings settings;
  InboxSchedule& s = Schedule();
  s.window_start_hr = settings.ReadInt("rw_start_hr");
  s.window_start_min = settings.ReadInt("rw_start_min");
  s.window_start_sec = settings.ReadInt("rw_start_sec");
  s.window_duration = settings.ReadInt("rw_duration");
  // Not raised to the floor yet: the main loop does that on its first pass.
  s.polling_interval_ms = int64_t{settings.ReadInt("inbox_freq")} * 60'000;
  s.status_interval_s = int64_t{settings.ReadInt("stats_report_freq")} * 60;
}

// Runs one pass; an exception ends the pass, not the thread.
template <typename Pass>
void Guarded(const char* what, Pass pass) {
  try {
    if (RequestScope* scope = RequestScope::Current()) scope->ForgetSlowServers();
    pass();
  } catch (const std::exception& e) {
    Schedule().forced_pass = false;
    AppendToLogFormatted(kLogError, "The inbox %s ended early: %s. The next one runs as planned.",
                         what, e.what());
  } catch (...) {
    Schedule().forced_pass = false;
    AppendToLogFormatted(kLogError,
                         "The inbox %s ended early: unknown error. The next one runs as planned.",
                         what);
  }
}

// The board hears of a pass's end however it ends.
struct PassOnBoard {
  explicit PassOnBoard(bool forced) { Activity().PassStarted(forced); }
  ~PassOnBoard() { Activity().PassEnded(); }
  PassOnBoard(const PassOnBoard&) = delete;
  PassOnBoard& operator=(const PassOnBoard&) = delete;
};

void RunMainPass(bool first_pass) {
  InboxSchedule& s = Schedule();
  s.polling_interval_ms = ReadPollingIntervalMs();
  const bool forced = ForceFlag().exchange(false);
  PassOnBoard on_board(forced);
  s.forced_pass = forced;
  std::vector<AccountRecord> snapshot = TakeSnapshot();
  int64_t retry_forced_at = 0;
  try {
    if (first_pass || forced) ApplyServerFrequencies(snapshot);
    int shortage_waits = 0;
    bool ended_short = false;  // the rest is not reached
    for (AccountRecord& account : snapshot) {
      if (StopRequested()) break;
      Beat();
      int64_t now = CurrentTime();
      bool inside = InReportingWindow(now);
      const int64_t last = LastDownload(account);
      bool due = now - last >= kDueAfterSeconds;
      if (due && (forced || inside)) {
        if (ended_short || !RunCycleThroughShortage(account, &shortage_waits)) {
          if (!StopRequested()) Unreached().insert(account.serial.str());
          ended_short = true;
        }
      } else if (forced && !due) {
        // Asked for too recently to ask again now; the forced download is
        // kept for when it may be.
        const int64_t at = last + kDueAfterSeconds;
        if (retry_forced_at == 0 || at < retry_forced_at) retry_forced_at = at;
      } else if (first_pass && !due && inside) {
        // Checked just before the start: checked again once the minute is
        // over, not at the next pass hours away.
        LeaveCheck(account.serial.str(), last + kDueAfterSeconds, false);
      }
    }
  } catch (...) {
    // What the pass did until then is kept.
    s.forced_pass = false;
    MergeBackAndSave(snapshot);
    throw;
  }
  s.forced_pass = false;
  MergeBackAndSave(snapshot);
  // The pass's account of itself survives a power cut from here on.
  (void)SyncEventLog();  // a log that cannot be synced has nowhere to say so
  if (retry_forced_at != 0 && !StopRequested()) {
    s.force_not_before = retry_forced_at;
    Activity().ForceDeferred(retry_forced_at);
    ForceFlag().store(true);
  }
  // The wait follows at once: its first status pass is 5 minutes away.
  const int64_t now = CurrentTime();
  ShowNextTries(TakeSnapshot(), now + kStatusPassEveryMs / 1000, now + s.polling_interval_ms / 1000);
}

// The checks due now (RequestAccountCheck): each account's cycle, inside
// the reporting window or not; one whose last inbox is under a minute old
// waits until the minute is over.
void RunDueChecks(int64_t wait_start) {
  std::map<std::string, AccountCheck> due = TakeDueChecks(CurrentTime());
  if (due.empty()) return;
  Guarded("check", [&due, wait_start] {
    std::vector<AccountRecord> snapshot = TakeSnapshot();
    int shortage_waits = 0;
    bool ended_short = false;
    try {
      for (AccountRecord& account : snapshot) {
        const std::string serial = account.serial.str();
        const auto check = due.find(serial);
        if (check == due.end()) continue;
        if (StopRequested()) break;
        Beat();
        const int64_t last = LastDownload(account);
        if (CurrentTime() - last < kDueAfterSeconds) {
          LeaveCheck(serial, last + kDueAfterSeconds, check->second.asked);
          continue;
        }
        AppendToLogFormatted(kLogInfo,
                             check->second.asked
                                 ? "Checking account QRVP-%s now, as the console asked."
                                 : "Checking account QRVP-%s now: it was checked less than a "
                                   "minute before the start.",
                             serial.c_str());
        if (ended_short || !RunCycleThroughShortage(account, &shortage_waits)) {
          if (!StopRequested()) Unreached().insert(serial);
          ended_short = true;
        }
      }
    } catch (...) {
      MergeBackAndSave(snapshot);
      throw;
    }
    MergeBackAndSave(snapshot);
    ShowNextTries(TakeSnapshot(), CurrentTime() + kStatusPassEveryMs / 1000,
                  wait_start + Schedule().polling_interval_ms / 1000);
  });
}

// Waits one polling interval in 2-second steps; ends early on a stop or a
// forced download (once it may run). Every 5 minutes of waiting runs a
// status pass.
void WaitForNextPass() {
  WorkerHandshake& hs = InboxHandshake();
  const int64_t wait_start = CurrentTime();
  int64_t elapsed = 0;
  while (elapsed < Schedule().polling_interval_ms) {
    Schedule().polling_interval_ms = ReadPollingIntervalMs();
    Activity().NextPassAt(wait_start + Schedule().polling_interval_ms / 1000);
    if (hs.stop.load()) return;
    if (ForceFlag().load() && CurrentTime() >= Schedule().force_not_before) return;
    RunDueChecks(wait_start);
    if (hs.stop.load()) return;
    Beat();
    env().SleepMs(kWaitStepMs);
    Beat();
    elapsed += kWaitStepMs;
    if (elapsed % kStatusPassEveryMs == 0) {
      Guarded("status pass", [wait_start] {
        RunStatusPass(false);
        ShowNextTries(TakeSnapshot(), CurrentTime() + kStatusPassEveryMs / 1000,
                      wait_start + Schedule().polling_interval_ms / 1000);
      });
    }
  }
}

// What interrupted work left: partial downloads and metadata saves in every
// account's content directory, partial upgrades in the binary directory.
void RemoveAllLeftovers() {
  std::vector<std::string> dirs = {BinaryDir()};
  for (const AccountRecord& account : TakeSnapshot()) {
    std::string dir = ContentDir(account);
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(std::move(dir));
    }
  }
  for (const std::string& dir : dirs) {
    Beat();
    RemoveLeftovers(dir);
  }
}

// What each account's content takes, for the console: measured again only
// when the folder changed.
PayloadGauge& Payloads() {
  static PayloadGauge gauge;
  return gauge;
}

// What each account's content takes, for the console until its first cycle.
void MeasurePayloads() {
  for (const AccountRecord& account : TakeSnapshot()) {
    Beat();
    const std::string dir = ContentDir(account);
    if (!dir.empty()) Activity().SetPayload(account.serial.str(), Payloads().Measure(dir, false));
  }
}

// Deliveries of a cycle's inbox the account does not hold yet.
int PendingFiles(const CFileList& deliveries) {
  int pending = 0;
  for (const DeliveryRecord& d : deliveries) {
    if (!IsUpgradeName(d.fname) && d.status != 1) ++pending;
  }
  return pending;
}

// The board hears of a cycle's end: as it came out, or as stopped when it
// was left early (a stop, an exception).
class CycleOnBoard {
 public:
  explicit CycleOnBoard(std::string serial) : serial_(std::move(serial)) {
    Activity().CycleStarted(serial_);
  }
  ~CycleOnBoard() {
    if (!ended_) Activity().CycleStopped(serial_);
  }
  CycleOnBoard(const CycleOnBoard&) = delete;
  CycleOnBoard& operator=(const CycleOnBoard&) = delete;
  void Ended(bool inbox_read, int pending, int64_t payload) {
    ended_ = true;
    if (StopRequested()) {
      Activity().CycleStopped(serial_);
    } else {
      Activity().CycleEnded(serial_, inbox_read, pending, payload);
    }
  }

 private:
  std::string serial_;
  bool ended_ = false;
};

}  // namespace

WorkerHandshake& InboxHandshake() {
  static WorkerHandshake handshake;
  return handshake;
}

std::atomic<bool>& ForceFlag() {
  static std::atomic<bool> force{false};
  return force;
}

void RunStatusPass(bool startup) {
  const int64_t now = CurrentTime();
  std::vector<AccountRecord> snapshot = TakeSnapshot();
  const bool inside = InReportingWindow(now);
  if (inside) ApplyServerFrequencies(snapshot);
  const int64_t interval = Schedule().status_interval_s;
  for (AccountRecord& account : snapshot) {
    if (StopRequested()) break;
    Beat();
    if (account.next_status_time <= now) {
      if (inside) SendStatusReport(account);
      account.next_status_time = now + interval;
    } else if (account.next_status_time > now + interval) {
      account.next_status_time = now + interval;
    }
    if (startup || !inside) continue;
    const std::string serial = account.serial.str();
    if (Unreached().erase(serial) > 0) {
      AppendToLogFormatted(kLogInfo,
                           "Attempting download for account QRVP-%s because the last pass could "
                           "not reach it: this machine ran short of open files or memory.",
                           serial.c_str());
      if (RunCycleForShortage(account) != 0) Unreached().insert(serial);
    } else if (account.failedfilecount > 0) {
      if (now - LastDownload(account) >= kRetryAfterSeconds) {
        AppendToLogFormatted(kLogInfo,
                             "Attempting download for account QRVP-%s because it failed inbox "
                             "call last time.",
                             serial.c_str());
        if (RunCycleForShortage(account) != 0) Unreached().insert(serial);
      }
    } else if (const auto retry = Schedule().file_retries.find(serial);
               retry != Schedule().file_retries.end() && retry->second.due <= now) {
      AppendToLogFormatted(kLogInfo,
                           "Attempting download for account QRVP-%s because %d files failed last "
                           "time.",
                           serial.c_str(), static_cast<int>(retry->second.files.size()));
      if (RunCycleForShortage(account) != 0) Unreached().insert(serial);
    }
  }
  MergeBackAndSave(snapshot);
}

void RunAccountCycle(AccountRecord& account) {
  const int64_t cycle_start = CurrentTime();
  Schedule().cycle_start_time = cycle_start;
  const std::string network = account.network.str();
  const std::string serial = account.serial.str();
  CheckTaken(serial);
  CycleOnBoard on_board(serial);
  InboxLists lists;
  lists.fetch_follows = true;
  std::string upgrade_command;
  std::string failure;
  std::vector<std::string> unfetched;
  const bool ok = RequestAccountInbox(account, &lists, &failure);
  if (ok) {
    if (Schedule().forced_pass) {
      AppendToLogFormatted(kLogInfo, "Forced inbox download from %s for QRVP-%s successful.",
                           network.c_str(), serial.c_str());
    }
    const FetchBounds bounds{cycle_start + Schedule().polling_interval_ms / 1000,
                             &InboxHandshake().stop};
    unfetched =
        FetchDeliveries(account, &lists.deliveries, &upgrade_command, &lists.records, bounds);
  } else if (Schedule().forced_pass && !StopRequested()) {
    // fixed text
    AppendToLogFormatted(kLogInfo, "Forced inbox download from %s for QRVP-%s failed.",
                         network.c_str(), serial.c_str());
    // Why, on a line of its own under it.
    AppendToLogFormatted(kLogInfo, "\t%s.",
                         failure.empty() ? "The inbox could not be read" : failure.c_str());
  }
  DeleteRevokedFiles(account, lists.revocations, &lists.meta);
  PurgeExpiredFiles(account, &lists.meta);
  if (!upgrade_command.empty()) InstallUpgrade(upgrade_command);
  const std::string dir = ContentDir(account);
  on_board.Ended(ok, ok ? PendingFiles(lists.deliveries) : -1,
                 dir.empty() ? -1 : Payloads().Measure(dir, lists.meta.changed_any()));
  KeepAccountHealthAfterCycle(serial);
  // Files a cycle that read the inbox could not fetch are tried again within
  // minutes; a cycle without an inbox leaves that plan as it was (the
  // failed inbox call is retried in any case). The next status pass is 5
  // minutes away at the earliest; the wait shows the exact time.
  if (ok && !StopRequested()) PlanFileRetry(serial, std::move(unfetched), cycle_start);
  const int64_t now = CurrentTime();
  ShowNextTry(account, now + kStatusPassEveryMs / 1000,
              now + Schedule().polling_interval_ms / 1000);
}

bool StopRequested() { return InboxHandshake().stop.load(); }

void InboxThread() {
  WorkerHandshake& hs = InboxHandshake();
  // Every request of this thread ends when the stop flag is set, and
  // stamps the heartbeat.
  RequestScope requests(&hs.stop, &hs.heartbeat);
  hs.heartbeat.Beat();
  // Before the console can ask: a restart does not make a failing account
  // look healthy.
  RestoreAccountHealth();
  ForgetChecks();  // a thread's before this one
  hs.started.Set();
  AppendToLogFormatted(kLogTrace, "Inbox thread started.");
  Schedule().thread_start_time = CurrentTime();
  Schedule().force_not_before = 0;
  Schedule().file_retries.clear();
  Activity().ThreadStarted();
  bool first_pass = true;
  Guarded("start", [] {
    ReadScheduleSettings();
    NetworkRenameCheck();
    DeleteUpgradeFiles();
    RemoveAllLeftovers();
    MeasurePayloads();
    RunStatusPass(true);
  });
  while (!hs.stop.load()) {
    Beat();
    Guarded("pass", [first_pass] {
      NetworkRenameCheck();
      RunMainPass(first_pass);
    });
    first_pass = false;
    WaitForNextPass();
  }
  hs.stopped.Set();
}

}  // namespace doz

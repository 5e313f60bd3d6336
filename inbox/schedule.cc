// The inbox thread's schedule beside its loop: see inbox/schedule.h.
#include "inbox/schedule.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "platform/timeutil.h"
#include "settings/settings.h"

namespace doz {
namespace {

// Status passes looked at for an account's next try: a day of them.
constexpr int kStatusPassesLooked = 288;

long long LL(int64_t v) { return static_cast<long long>(v); }

// Checks of one account the console asked for (RequestAccountCheck), and
// those the first pass left for accounts checked under a minute before the
// start: each serial with the time it may run.
struct AccountChecks {
  Mutex mu;
  std::map<std::string, AccountCheck> waiting GUARDED_BY(mu);
};
AccountChecks& Checks() {
  static AccountChecks checks;
  return checks;
}

}  // namespace

// Leaves a check of the account for `when` (`asked`: by the console); one
// already waiting keeps the earlier time.
void LeaveCheck(const std::string& serial, int64_t when, bool asked) {
  {
    AccountChecks& c = Checks();
    MutexLock lock(c.mu);
    auto [it, added] = c.waiting.emplace(serial, AccountCheck{when, asked});
    if (!added) {
      it->second.not_before = std::min(it->second.not_before, when);
      it->second.asked = it->second.asked || asked;
    }
  }
  Activity().CheckAsked(serial, when);
}

// The checks due at `now`, taken out, by serial.
std::map<std::string, AccountCheck> TakeDueChecks(int64_t now) {
  AccountChecks& c = Checks();
  MutexLock lock(c.mu);
  std::map<std::string, AccountCheck> due;
  for (auto it = c.waiting.begin(); it != c.waiting.end();) {
    if (it->second.not_before <= now) {
      due.insert(*it);
      it = c.waiting.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

// A cycle of the account is under way: it takes the check waiting for it.
void CheckTaken(const std::string& serial) {
  AccountChecks& c = Checks();
  MutexLock lock(c.mu);
  c.waiting.erase(serial);
}

void ForgetChecks() {
  AccountChecks& c = Checks();
  MutexLock lock(c.mu);
  c.waiting.clear();
}

// The account's file retry after a cycle that read its inbox and started
// at `cycle_start`: none once every delivery it took up is held; else 5
// minutes after the start, or twice the last delay (up to the polling
// interval) when only files that failed last time failed again.
void PlanFileRetry(const std::string& serial, std::vector<std::string> failed,
                   int64_t cycle_start) {
  std::map<std::string, FileRetry>& retries = Schedule().file_retries;
  if (failed.empty()) {
    retries.erase(serial);
    return;
  }
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  FileRetry& retry = retries[serial];
  const bool same_files = retry.delay_s > 0 && std::includes(retry.files.begin(), retry.files.end(),
                                                             failed.begin(), failed.end());
  const int64_t longest =
      std::max(Schedule().polling_interval_ms / 1000, kFirstFileRetrySeconds);
  retry.delay_s = same_files ? std::min(retry.delay_s * 2, longest) : kFirstFileRetrySeconds;
  retry.files = std::move(failed);
  retry.due = cycle_start + retry.delay_s;
}

// When a failed account is tried again, for the console: the first status
// pass (one every 5 minutes of waiting, the next at `tick`) inside the
// reporting window at or after its retry is due, else the next main pass
// when that is inside the window; else none is planned yet.
void ShowNextTry(const AccountRecord& account, int64_t tick, int64_t next_pass) {
  const std::string serial = account.serial.str();
  const std::map<std::string, FileRetry>& retries = Schedule().file_retries;
  const auto retry = retries.find(serial);
  const int failed_files =
      retry == retries.end() ? 0 : static_cast<int>(retry->second.files.size());
  int64_t due = 0;
  if (account.failedfilecount > 0) {
    due = LastDownload(account) + kRetryAfterSeconds;
  } else if (retry != retries.end()) {
    due = retry->second.due;
  }
  int64_t at = 0;
  if (due > 0) {
    at = InReportingWindow(next_pass) ? next_pass : 0;
    int64_t t = tick;
    for (int i = 0; i < kStatusPassesLooked && t < next_pass; ++i) {
      if (t >= due && InReportingWindow(t)) {
        at = t;
        break;
      }
      t += kStatusPassEveryMs / 1000;
    }
  }
  Activity().RetryPlanned(serial, at, failed_files);
}

// ShowNextTry for every account; file retries of accounts that are gone
// are dropped.
void ShowNextTries(const std::vector<AccountRecord>& accounts, int64_t tick, int64_t next_pass) {
  std::erase_if(Schedule().file_retries, [&accounts](const auto& retry) {
    return std::none_of(accounts.begin(), accounts.end(), [&retry](const AccountRecord& a) {
      return a.serial.view() == retry.first;
    });
  });
  for (const AccountRecord& account : accounts) ShowNextTry(account, tick, next_pass);
}

int64_t LastDownload(const AccountRecord& account) {
  return ParseDateTime(account.lastdownload.c_str(), DateOrder::kMonthFirst);
}

InboxSchedule& Schedule() {
  static InboxSchedule schedule;
  return schedule;
}

bool InReportingWindow(const InboxSchedule& s, int64_t t) {
  if (static_cast<unsigned>(s.window_duration) >= 1440u ||
      static_cast<unsigned>(s.window_start_hr) >= 24u ||
      static_cast<unsigned>(s.window_start_min) >= 60u ||
      static_cast<unsigned>(s.window_start_sec) >= 60u) {
    return true;
  }
  struct tm utc {};
  if (!UtcTime(t, &utc)) return false;
  const int64_t now = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
  const int64_t start = s.window_start_hr * 3600 + s.window_start_min * 60 + s.window_start_sec;
  const int64_t end = (start + int64_t{s.window_duration} * 60) % 86400;
  if (end >= start) return start <= now && now <= end;
  return now >= start || now <= end;
}

bool InReportingWindow(int64_t t) { return InReportingWindow(Schedule(), t); }

int64_t ReadPollingIntervalMs() {
  int64_t ms = int64_t{Settings().ReadInt("inbox_freq")} * 60'000;
  return std::max(ms, kMinPollingIntervalMs);
}

void ApplyServerFrequencies(std::vector<AccountRecord>& accounts) {
  int inbox_min = 0, report_min = 0;
  for (AccountRecord& account : accounts) {
    if (StopRequested()) return;
    int inbox_freq = 0, report_freq = 0;
    // An account whose system inbox gave no answer announces no frequency.
    (void)RequestSystemInbox(account, &inbox_freq, &report_freq);
    if (inbox_freq > 0 && (inbox_min == 0 || inbox_freq < inbox_min)) inbox_min = inbox_freq;
    if (report_freq > 0 && (report_min == 0 || report_freq < report_min)) report_min = report_freq;
  }
  InboxSchedule& s = Schedule();
  Settings settings;
  if (inbox_min > 0) {
    const int64_t old = s.polling_interval_ms;
    const int64_t wanted = int64_t{inbox_min} * 60'000;
    if (wanted != old) {
      s.polling_interval_ms = std::max(wanted, kMinPollingIntervalMs);
      if (!(s.polling_interval_ms == kMinPollingIntervalMs && old <= kMinPollingIntervalMs)) {
        // In force for this run; a write that fails is logged, and the
        // server announces the frequency again at the next pass.
        (void)settings.WriteInt("inbox_freq", static_cast<int>(s.polling_interval_ms / 60'000));
        AppendToLogFormatted(kLogInfo, "Changed Polling Interval from %lld minutes to %lld minutes.",
                             LL(old / 60'000), LL(s.polling_interval_ms / 60'000));
      }
    }
  }
  if (report_min > 0) {
    const int64_t old = s.status_interval_s;
    const int64_t wanted = int64_t{report_min} * 60;
    if (wanted != old) {
      s.status_interval_s = wanted;
      (void)settings.WriteInt("stats_report_freq", report_min);  // as the inbox frequency
      AppendToLogFormatted(kLogInfo, "Changed Status Frequency from %lld minutes to %lld minutes.",
                           LL(old / 60), LL(wanted / 60));
    }
  }
}

void RequestAccountCheck(const std::string& serial) { LeaveCheck(serial, 0, true); }

}  // namespace doz

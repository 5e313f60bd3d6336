// What the client is doing, for the pages and for monitoring: xstatus
// answers one JSON object (docs/status.md), /metrics the same facts in the
// Prometheus text format. Both are read-only.
//
// The facts come from a copy of the activity board (inbox/activity.h), a
// snapshot of the account list taken under the account lock, the settings
// and the file systems of the content folders; no lock is held while the
// answer is written. Until an account has had a cycle in this run of the
// program, its last success and failures are those accounts.xml keeps.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "console/console.h"
#include "console/health.h"
#include "console/reply_text.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/inbox.h"
#include "metadata/content_folder.h"
#include "metadata/removal_history.h"
#include "platform/env.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "store/store.h"
#include "webserver/access.h"

namespace doz {
namespace {

constexpr int64_t kMiB = 1'048'576;

struct AccountStatus {
  std::string serial, network, content_path;
  const char* state = "never_run";
  AccountActivity seen;  // the board's facts, merged with the store's
};

struct FolderStatus {
  std::string path;  // a content folder (partial downloads wait in its TEMP/)
  std::vector<std::string> accounts;  // serials
  int error = 0;                      // of the free-space query; 0: known
  int64_t free_bytes = 0, size_bytes = 0;
  const char* level = "unknown";
  // A failing account it serves whose latest problem is a full disk: the
  // folder is not shown with room to spare whatever the free space reads.
  bool disk_full = false;
  std::string disk_full_account, disk_full_error;
  int64_t disk_full_time = 0;
};

struct StatusReport {
  ActivitySnapshot activity;
  std::vector<AccountStatus> accounts;
  std::vector<FolderStatus> folders;
  int64_t floor_bytes = 0;
  int64_t polling_interval_s = 0;
  RemovalReport removals;  // what left the air, newest first
};

// How the account's inbox work stands: up to date, behind (files still to
// come without a failure), checking or downloading (a cycle runs), failing,
// or never run.
const char* StateOf(const AccountActivity& a, bool cycled, bool transferring) {
  if (a.running) return transferring ? "downloading" : "checking";
  if (a.consecutive_failures > 0) return "failing";
  if (a.last_success == 0 && !cycled) return "never_run";
  return a.files_pending > 0 ? "behind" : "up_to_date";
}

// "full": less free than the floor downloads keep (they wait), or under
// 1 MiB; "low": under twice the floor, or under 5 % of the file system.
const char* LevelOf(int64_t free_bytes, int64_t size_bytes, int64_t floor) {
  if (free_bytes < std::max(floor, kMiB)) return "full";
  if (free_bytes < 2 * floor || (size_bytes > 0 && free_bytes < size_bytes / 20)) return "low";
  return "ok";
}

// A folder not made yet (a new account's content folder before its first
// download) is measured where it will be: at its nearest existing parent.
void MeasureFolder(FolderStatus* f, int64_t floor) {
  std::string at = f->path;
  f->error = env().FreeSpace(at, &f->free_bytes);
  while (f->error == ENOENT && at.size() > 1) {
    const size_t slash = at.find_last_of('/', at.size() - 2);
    if (slash == std::string::npos) break;
    at.resize(slash + 1);
    f->error = env().FreeSpace(at, &f->free_bytes);
  }
  if (f->error == 0 && env().DiskSize(at, &f->size_bytes) != 0) f->size_bytes = 0;
  f->level = f->error == 0 ? LevelOf(f->free_bytes, f->size_bytes, floor) : "unknown";
}

StatusReport BuildReport() {
  StatusReport r;
  r.activity = Activity().Snapshot();
  std::vector<AccountRecord> records;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    records = list.Snapshot();
  }
  const Settings settings;
  r.floor_bytes = std::max<int64_t>(settings.ReadInt("min_free_mb"), 0) * kMiB;
  r.polling_interval_s = ReadPollingIntervalMs() / 1000;

  for (const AccountRecord& record : records) {
    AccountStatus a;
    a.serial = record.serial.str();
    a.network = record.network.str();
    a.content_path = ContentFolder::Of(record).dir();
    const auto board = std::find_if(r.activity.accounts.begin(), r.activity.accounts.end(),
                                    [&](const AccountActivity& b) { return b.serial == a.serial; });
    const bool cycled = board != r.activity.accounts.end() && board->last_attempt > 0;
    if (board != r.activity.accounts.end()) a.seen = *board;
    if (!cycled) {
      // Nothing happened in this run yet: what accounts.xml remembers.
      a.seen.last_success = ParseDateTime(record.lastdownload.str(), DateOrder::kMonthFirst);
      a.seen.consecutive_failures = std::max(record.failedfilecount, 0);
      if (a.seen.consecutive_failures > 0 && a.seen.last_error.empty()) {
        a.seen.last_error = "the inbox could not be read (before the last start)";
      }
    }
    const bool transferring =
        std::any_of(r.activity.transfers.begin(), r.activity.transfers.end(),
                    [&](const TransferActivity& t) { return t.account == a.serial; });
    a.state = StateOf(a.seen, cycled, transferring);
    r.accounts.push_back(std::move(a));
  }

  // The content folders, each once with the accounts it serves. Partial
  // downloads live in each content folder's TEMP/, on the same file system,
  // so the content folder's free space is the one that counts.
  for (const AccountStatus& a : r.accounts) {
    if (a.content_path.empty()) continue;
    auto it = std::find_if(r.folders.begin(), r.folders.end(),
                           [&](const FolderStatus& f) { return f.path == a.content_path; });
    if (it == r.folders.end()) {
      FolderStatus folder;
      folder.path = a.content_path;
      r.folders.push_back(std::move(folder));
      it = r.folders.end() - 1;
    }
    it->accounts.push_back(a.serial);
  }
  for (FolderStatus& f : r.folders) MeasureFolder(&f, r.floor_bytes);
  for (FolderStatus& f : r.folders) {
    for (const AccountStatus& a : r.accounts) {
      if (a.content_path == f.path && a.seen.consecutive_failures > 0 &&
          a.seen.cause.kind == ProblemCause::Kind::kDiskFull) {
        f.disk_full = true;
        f.disk_full_account = a.serial;
        f.disk_full_error = a.seen.last_error;
        f.disk_full_time = a.seen.last_error_time;
        f.level = "full";
        break;
      }
    }
  }
  r.removals = Removals().Report();
  return r;
}

// ---- JSON ----

std::string Str(std::string_view text) { return JsonString(text); }
std::string Num(int64_t n) { return std::to_string(n); }
// A time, or null when there is none.
std::string Time(int64_t t) { return t > 0 ? std::to_string(t) : "null"; }
std::string Seconds(double s) { return StrFormat("%.3f", s); }

const char* ForcedStateText(ForcedDownload::State s) {
  switch (s) {
    case ForcedDownload::State::kNone: return "none";
    case ForcedDownload::State::kQueued: return "queued";
    case ForcedDownload::State::kRunning: return "running";
    case ForcedDownload::State::kDone: return "done";
    case ForcedDownload::State::kFailed: return "failed";
  }
  return "none";
}

template <typename T, typename Fn>
std::string Array(const std::vector<T>& items, Fn&& one) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += one(items[i]);
  }
  return out + "]";
}

// What the latest problem is about; null when there is none.
std::string CauseJson(const AccountActivity& s) {
  if (s.last_error.empty()) return "null";
  return "{\"kind\":" + Str(CauseKindName(s.cause.kind)) + ",\"server\":" +
         (s.cause.server.empty() ? "null" : Str(s.cause.server)) + "}";
}

std::string AccountJson(const AccountStatus& a) {
  const AccountActivity& s = a.seen;
  return "{\"serial\":" + Str(a.serial) + ",\"network\":" + Str(a.network) +
         ",\"content_path\":" + Str(a.content_path) + ",\"state\":" + Str(a.state) +
         ",\"last_attempt\":" + Time(s.last_attempt) + ",\"last_success\":" +
         Time(s.last_success) + ",\"failing_since\":" + Time(s.failing_since) +
         ",\"consecutive_failures\":" + Num(s.consecutive_failures) + ",\"last_error\":" +
         Str(s.last_error) + ",\"last_error_time\":" + Time(s.last_error_time) +
         ",\"files_pending\":" + Num(s.files_pending) + ",\"files_downloaded\":" +
         Num(s.files_downloaded) + ",\"bytes_downloaded\":" + Num(s.bytes_downloaded) +
         ",\"last_pass_seconds\":" + Seconds(s.last_cycle_seconds) + ",\"payload_bytes\":" +
         (s.payload_known ? Num(s.payload_bytes) : "null") + ",\"failed_files\":" +
         Num(s.failed_files) + ",\"next_try\":" + Time(s.next_try) + ",\"cause\":" +
         CauseJson(s) + "}";
}

std::string TransferJson(const TransferActivity& t) {
  std::string left = "null";
  if (t.total > 0 && t.bytes_per_second > 0) {
    left = Num((std::max<int64_t>(t.total - t.bytes, 0) + t.bytes_per_second - 1) /
               t.bytes_per_second);
  }
  return "{\"account\":" + Str(t.account) + ",\"file\":" + Str(t.file) + ",\"server\":" +
         Str(t.server) + ",\"started\":" + Time(t.started) + ",\"bytes\":" + Num(t.bytes) +
         ",\"total\":" + (t.total > 0 ? Num(t.total) : "null") + ",\"bytes_per_second\":" +
         Num(t.bytes_per_second) + ",\"seconds_left\":" + left + ",\"stalled\":" +
         (t.stalled ? "true" : "false") + ",\"idle_seconds\":" + Num(t.idle_seconds) + "}";
}

std::string QueuedJson(const QueuedFile& q) {
  return "{\"account\":" + Str(q.account) + ",\"file\":" + Str(q.file) + ",\"size\":" +
         (q.size > 0 ? Num(q.size) : "null") + "}";
}

// The failure that says the folder's disk is full; null when none does.
std::string DiskFullJson(const FolderStatus& f) {
  if (!f.disk_full) return "null";
  return "{\"account\":" + Str(f.disk_full_account) + ",\"error\":" + Str(f.disk_full_error) +
         ",\"time\":" + Time(f.disk_full_time) + "}";
}

std::string FolderJson(const FolderStatus& f) {
  return "{\"path\":" + Str(f.path) + ",\"role\":\"content\",\"accounts\":" +
         Array(f.accounts, [](const std::string& s) { return Str(s); }) + ",\"free_bytes\":" +
         (f.error == 0 ? Num(f.free_bytes) : "null") + ",\"size_bytes\":" +
         (f.error == 0 && f.size_bytes > 0 ? Num(f.size_bytes) : "null") + ",\"level\":" +
         Str(f.level) + ",\"disk_full\":" + DiskFullJson(f) + "}";
}

std::string RemovedJson(const RemovedFile& e) {
  return "{\"time\":" + Time(e.time) + ",\"account\":" + Str(e.account) + ",\"network\":" +
         Str(e.network) + ",\"file\":" + Str(e.file) + ",\"why\":" + Str(RemovalReasonName(e.why)) +
         "}";
}

std::string RemovalTotalsJson(const RemovalReport& r) {
  std::string out = "{";
  for (size_t i = 0; i < kRemovalReasons; ++i) {
    if (i > 0) out += ",";
    out += Str(RemovalReasonName(static_cast<RemovalReason>(i))) + ":" + Num(r.totals[i]);
  }
  return out + "}";
}

// The console's refused logins since the start, and the last one.
std::string ConsoleJson() {
  const RefusedLogins refused = RefusedConsoleLoginFacts();
  return "{\"refused_logins\":" + Num(refused.count) + ",\"last_refused_from\":" +
         (refused.last_peer.empty() ? "null" : Str(refused.last_peer)) +
         ",\"last_refused_at\":" + Time(refused.last_time) + "}";
}

std::string ReportJson(const StatusReport& r) {
  const ActivitySnapshot& a = r.activity;
  const ForcedDownload& f = a.forced;
  const int failing = static_cast<int>(std::count_if(
      r.accounts.begin(), r.accounts.end(),
      [](const AccountStatus& s) { return std::string_view(s.state) == "failing"; }));
  return "{\"now\":" + Num(a.now) + ",\"version\":" + Str(kVersionText) + ",\"started\":" +
         Time(a.thread_started) + ",\"inbox\":{\"state\":" +
         Str(a.thread_started == 0 ? "stopped" : a.passing ? "passing" : "waiting") +
         ",\"pass_started\":" + Time(a.pass_started) + ",\"next_pass\":" + Time(a.next_pass) +
         ",\"interval_seconds\":" + Num(r.polling_interval_s) + "},\"forced\":{\"state\":" +
         Str(ForcedStateText(f.state)) + ",\"requests\":" + Num(static_cast<int64_t>(f.requests)) +
         ",\"requested\":" + Time(f.requested) +
         ",\"started\":" + Time(f.started) + ",\"finished\":" + Time(f.finished) +
         ",\"not_before\":" + Time(f.not_before) + ",\"accounts\":" + Num(f.accounts) +
         ",\"failed_accounts\":" + Num(f.failed_accounts) + ",\"new_files\":" +
         Num(f.new_files) + "},\"failing\":" + Num(failing) + ",\"accounts\":" +
         Array(r.accounts, AccountJson) + ",\"transfers\":" + Array(a.transfers, TransferJson) +
         ",\"queue\":" + Array(a.queue, QueuedJson) + ",\"storage\":{\"floor_bytes\":" +
         Num(r.floor_bytes) + ",\"folders\":" + Array(r.folders, FolderJson) +
         "},\"removed\":" + Array(r.removals.recent, RemovedJson) +
         ",\"removed_totals\":" + RemovalTotalsJson(r.removals) +
         ",\"console\":" + ConsoleJson() + "}";
}

// ---- The Prometheus text format ----

class Metrics {
 public:
  // A metric's HELP and TYPE lines, once, before its first sample.
  void Family(const char* name, const char* type, const char* help) {
    text_ += StrFormat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

std::string Label(const char* name, std::string_view value) {
  return StrFormat("%s=\"%s\"", name, LabelValueEscape(ValidUtf8(value)).c_str());
}

std::string FolderLabels(const FolderStatus& f) {
  return Label("path", f.path) + "," + Label("role", "content");
}

std::string AccountLabels(const AccountStatus& a) {
  return Label("account", "QRVP-" + a.serial) + "," + Label("network", a.network);
}

// What the probes judge by: each account's latest cycle, each worker
// thread's progress (console/health.h).
void ProbeMetrics(const StatusReport& r, Metrics& m) {
  m.Family("dozurav_account_up", "gauge",
           "1 when the account's latest cycle went well (or it has not run yet), 0 when it failed.");
  for (const AccountStatus& a : r.accounts) {
    m.Sample("dozurav_account_up", AccountLabels(a), a.seen.consecutive_failures > 0 ? "0" : "1");
  }
  const std::vector<ThreadProgress> threads = WorkerThreadsProgress();
  m.Family("dozurav_thread_progress_age_seconds", "gauge",
           "Seconds since the worker thread last showed progress (absent: not running).");
  for (const ThreadProgress& t : threads) {
    if (t.age_ms) m.Sample("dozurav_thread_progress_age_seconds", Label("thread", t.name),
                           Seconds(static_cast<double>(*t.age_ms) / 1000));
  }
  m.Family("dozurav_thread_stalled", "gauge",
           "1 when the worker thread made no progress within its limit (or is not running).");
  for (const ThreadProgress& t : threads) {
    m.Sample("dozurav_thread_stalled", Label("thread", t.name), t.stalled() ? "1" : "0");
  }
}

// The process's own use of the machine, under the standard names.
void ProcessMetrics(Metrics& m) {
  const ProcessUsage u = ReadProcessUsage();
  auto one = [&m](const char* name, const char* type, const char* help, const std::string& value) {
    m.Family(name, type, help);
    m.Sample(name, "", value);
  };
  if (u.cpu_seconds) {
    one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        StrFormat("%.2f", *u.cpu_seconds));
  }
  if (u.resident_bytes) {
    one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
        Num(*u.resident_bytes));
  }
  if (u.open_fds) one("process_open_fds", "gauge", "Number of open file descriptors.", Num(*u.open_fds));
  if (u.max_fds) {
    one("process_max_fds", "gauge", "Maximum number of open file descriptors.", Num(*u.max_fds));
  }
  if (u.start_time) {
    one("process_start_time_seconds", "gauge",
        "Start time of the process since unix epoch in seconds.", StrFormat("%.2f", *u.start_time));
  }
}

std::string ReportMetrics(const StatusReport& r) {
  const ActivitySnapshot& s = r.activity;
  Metrics m;
  m.Family("dozurav_build_info", "gauge", "The program's version (always 1).");
  m.Sample("dozurav_build_info", Label("version", kVersionText), "1");
  m.Family("dozurav_start_time_seconds", "gauge",
           "When the program started its work, in seconds since 1970.");
  m.Sample("dozurav_start_time_seconds", "", Num(s.thread_started));
  m.Family("dozurav_uptime_seconds", "gauge", "Seconds since the program started its work.");
  m.Sample("dozurav_uptime_seconds", "",
           Num(s.thread_started > 0 ? std::max<int64_t>(s.now - s.thread_started, 0) : 0));
  m.Family("dozurav_inbox_next_pass_timestamp_seconds", "gauge",
           "When the next inbox pass starts, in seconds since 1970; 0 while one runs.");
  m.Sample("dozurav_inbox_next_pass_timestamp_seconds", "", Num(s.next_pass));
  m.Family("dozurav_transfers_in_progress", "gauge", "Downloads running now.");
  m.Sample("dozurav_transfers_in_progress", "", Num(static_cast<int64_t>(s.transfers.size())));

  struct AccountMetric {
    const char* name;
    const char* type;
    const char* help;
    std::string (*value)(const AccountStatus&);
  };
  static const AccountMetric kAccountMetrics[] = {
      {"dozurav_account_last_success_timestamp_seconds", "gauge",
       "End of the account's last cycle without a problem, in seconds since 1970; 0: none.",
       [](const AccountStatus& a) { return Num(a.seen.last_success); }},
      {"dozurav_account_last_attempt_timestamp_seconds", "gauge",
       "Start of the account's last cycle in this run, in seconds since 1970; 0: none.",
       [](const AccountStatus& a) { return Num(a.seen.last_attempt); }},
      {"dozurav_account_consecutive_failures", "gauge",
       "Cycles of the account with a problem since its last success.",
       [](const AccountStatus& a) { return Num(a.seen.consecutive_failures); }},
      {"dozurav_account_files_pending", "gauge",
       "Deliveries of the account's last inbox that are not held yet.",
       [](const AccountStatus& a) { return Num(a.seen.files_pending); }},
      {"dozurav_account_last_pass_duration_seconds", "gauge",
       "How long the account's last cycle took.",
       [](const AccountStatus& a) { return Seconds(a.seen.last_cycle_seconds); }},
      {"dozurav_account_payload_bytes", "gauge",
       "Bytes of content the account's folders hold, as last measured.",
       [](const AccountStatus& a) { return Num(a.seen.payload_bytes); }},
      {"dozurav_account_files_downloaded_total", "counter",
       "Whole files downloaded for the account since the program started.",
       [](const AccountStatus& a) { return Num(a.seen.files_downloaded); }},
      {"dozurav_account_downloaded_bytes_total", "counter",
       "Bytes of whole files downloaded for the account since the program started.",
       [](const AccountStatus& a) { return Num(a.seen.bytes_downloaded); }},
      {"dozurav_account_failed_cycles_total", "counter",
       "Cycles of the account with a problem since the program started.",
       [](const AccountStatus& a) { return Num(a.seen.failed_cycles); }},
  };
  for (const AccountMetric& metric : kAccountMetrics) {
    m.Family(metric.name, metric.type, metric.help);
    for (const AccountStatus& a : r.accounts) m.Sample(metric.name, AccountLabels(a), metric.value(a));
  }

  m.Family("dozurav_filesystem_free_bytes", "gauge",
           "Bytes free for the program on the file system of a content folder.");
  for (const FolderStatus& f : r.folders) {
    if (f.error != 0) continue;
    m.Sample("dozurav_filesystem_free_bytes", FolderLabels(f), Num(f.free_bytes));
  }
  m.Family("dozurav_filesystem_size_bytes", "gauge",
           "Size of the file system of a content folder.");
  for (const FolderStatus& f : r.folders) {
    if (f.error != 0 || f.size_bytes <= 0) continue;
    m.Sample("dozurav_filesystem_size_bytes", FolderLabels(f), Num(f.size_bytes));
  }
  m.Family("dozurav_free_space_floor_bytes", "gauge",
           "Bytes downloads leave free on a content folder's file system (min_free_mb).");
  m.Sample("dozurav_free_space_floor_bytes", "", Num(r.floor_bytes));
  m.Family("dozurav_console_refused_logins_total", "counter",
           "Console requests refused for a wrong password, or for one needed while none is set.");
  m.Sample("dozurav_console_refused_logins_total", "", Num(RefusedConsoleLogins()));
  m.Family("dozurav_files_removed_total", "counter",
           "Content files taken off air, by reason (revoked, expired, replaced by a newer "
           "revision); kept across restarts.");
  for (size_t i = 0; i < kRemovalReasons; ++i) {
    m.Sample("dozurav_files_removed_total",
             Label("reason", RemovalReasonName(static_cast<RemovalReason>(i))),
             Num(r.removals.totals[i]));
  }
  ProbeMetrics(r, m);
  ProcessMetrics(m);
  return m.text();
}

}  // namespace

int xstatus(ReplyWriter& out, const Query& /*query*/) {
  out.Send(ReportJson(BuildReport()));
  return 0;
}

int xmetrics(ReplyWriter& out, const Query& /*query*/) {
  out.Send(ReportMetrics(BuildReport()));
  return 0;
}

}  // namespace doz

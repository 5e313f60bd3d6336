// /metrics: the status's facts (console/status_report.h) in the Prometheus
// text format, with what the probes judge by and the process's own use of
// the machine under the standard names. Read-only.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "console/console.h"
#include "console/health.h"
#include "console/reply_text.h"
#include "console/status_report.h"
#include "platform/process.h"
#include "webserver/access.h"

namespace doz {
namespace {

std::string Num(int64_t n) { return std::to_string(n); }

// Accumulates the exposition text in call order. Callers write Family once per metric name and
// then all of that name's samples, so each family stays one contiguous group.
class Metrics {
 public:
  // A metric's HELP and TYPE lines, once, before its first sample.
  void Family(const char* name, const char* type, const char* help) {
    text_ += StrFormat("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  }
  void Sample(const char* name, const std::string& labels, const std::string& value) {
    text_ += name;
    // Without labels, the braces are left out: "process_open_fds 12" rather than
    // "process_open_fds{} 12".
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += " " + value + "\n";
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The value is made valid UTF-8 before LabelValueEscape, then quoted. For example, Label("thread",
// "inbox") gives thread="inbox".
std::string Label(const char* name, std::string_view value) {
  return StrFormat("%s=\"%s\"", name, LabelValueEscape(ValidUtf8(value)).c_str());
}

std::string FolderLabels(const FolderStatus& f) {
  // Every folder here is labelled with role "content".
  return Label("path", f.path) + "," + Label("role", "content");
}

std::string AccountLabels(const AccountStatus& a) {
  // A serial of "123" gives account="QRVP-123".
  return Label("account", "QRVP-" + a.serial) + "," + Label("network", a.network);
}

// What the probes judge by: each account's latest cycle, each worker
// thread's progress (console/health.h).
void ProbeMetrics(const StatusReport& r, Metrics& m) {
  m.Family("dozurav_account_up", "gauge",
           "1 when the account's latest cycle went well (or it has not run yet), 0 when it failed.");
  for (const AccountStatus& a : r.accounts) {
    // Only consecutive_failures decides the value, so an account that has not run yet, with zero
    // failures, reads 1.
    m.Sample("dozurav_account_up", AccountLabels(a), a.seen.consecutive_failures > 0 ? "0" : "1");
  }
  // The threads are read once, so the age and stalled families describe the same snapshot.
  const std::vector<ThreadProgress> threads = WorkerThreadsProgress();
  m.Family("dozurav_thread_progress_age_seconds", "gauge",
           "Seconds since the worker thread last showed progress (absent: not running).");
  for (const ThreadProgress& t : threads) {
    // A thread with no age_ms gets no age sample but still gets a stalled sample below.
    // Milliseconds become seconds: 2500 ms is passed as 2.5.
    if (t.age_ms) m.Sample("dozurav_thread_progress_age_seconds", Label("thread", t.name),
                           SecondsText(static_cast<double>(*t.age_ms) / 1000));
  }
  m.Family("dozurav_thread_stalled", "gauge",
           "1 when the worker thread made no progress within its limit (or is not running).");
  for (const ThreadProgress& t : threads) {
    m.Sample("dozurav_thread_stalled", Label("thread", t.name), t.stalled() ? "1" : "0");
  }
}

// The process's own use of the machine, under the standard names.
void ProcessMetrics(Metrics& m) {
  // Each reading is optional. A missing one drops its HELP and TYPE lines as well as its sample.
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

// The program's own facts: version, start, the inbox pass, transfers.
void ProgramMetrics(const StatusReport& r, Metrics& m) {
  const ActivitySnapshot& s = r.activity;
  m.Family("dozurav_build_info", "gauge", "The program's version (always 1).");
  // The value is always 1, and the version is carried in the label, so the version is read from
  // the label rather than the value.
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
}

// One family per account fact, one sample per account.
void AccountMetrics(const StatusReport& r, Metrics& m) {
  struct AccountMetric {
    const char* name;
    const char* type;
    const char* help;
    // Captureless lambdas convert to this plain function pointer, so the table needs no
    // std::function.
    std::string (*value)(const AccountStatus&);
  };
  // Static, so the table is built once and shared by every request.
  static const AccountMetric kAccountMetrics[] = {
      {"dozurav_account_last_success_timestamp_seconds", "gauge",
       "End of the account's last cycle without a problem, in seconds since 1970; 0: none.",
       [](const AccountStatus& a) { return Num(a.seen.last_success); }},
      {"dozurav_account_last_attempt_timestamp_seconds", "gauge",
       "Start of the account's last cycle (kept across restarts), in seconds since 1970; 0: none.",
       [](const AccountStatus& a) { return Num(a.seen.last_attempt); }},
      {"dozurav_account_consecutive_failures", "gauge",
       "Cycles of the account with a problem since its last success.",
       [](const AccountStatus& a) { return Num(a.seen.consecutive_failures); }},
      {"dozurav_account_files_pending", "gauge",
       "Deliveries of the account's last inbox that are not held yet.",
       [](const AccountStatus& a) { return Num(a.seen.files_pending); }},
      {"dozurav_account_last_pass_duration_seconds", "gauge",
       "How long the account's last cycle took.",
       [](const AccountStatus& a) { return SecondsText(a.seen.last_cycle_seconds); }},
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
  // Families form the outer loop and accounts the inner one, so each family's samples sit together
  // under its single header. With no accounts, only the headers are written.
  for (const AccountMetric& metric : kAccountMetrics) {
    m.Family(metric.name, metric.type, metric.help);
    for (const AccountStatus& a : r.accounts) m.Sample(metric.name, AccountLabels(a), metric.value(a));
  }
}

// The content folders' file systems, the refused logins and what left the air.
void StorageMetrics(const StatusReport& r, Metrics& m) {
  m.Family("dozurav_filesystem_free_bytes", "gauge",
           "Bytes free for the program on the file system of a content folder.");
  for (const FolderStatus& f : r.folders) {
    // A folder whose check failed gives no free-space sample, though its family header is still
    // written.
    if (f.error != 0) continue;
    m.Sample("dozurav_filesystem_free_bytes", FolderLabels(f), Num(f.free_bytes));
  }
  m.Family("dozurav_filesystem_size_bytes", "gauge",
           "Size of the file system of a content folder.");
  for (const FolderStatus& f : r.folders) {
    // A size of 0 or less is also skipped, while a free size of 0 is still reported above.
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
  // Each index from 0 to kRemovalReasons - 1 is cast to a RemovalReason for its label and also
  // indexes removals.totals directly.
  for (size_t i = 0; i < kRemovalReasons; ++i) {
    m.Sample("dozurav_files_removed_total",
             Label("reason", RemovalReasonName(static_cast<RemovalReason>(i))),
             Num(r.removals.totals[i]));
  }
}

}  // namespace

// The query is ignored. The report is built once, so the program, account and storage families
// share one snapshot, while thread progress and process usage are read as their functions run. The
// order of the calls sets the order of the families in the text, and version=0.0.4 names the
// Prometheus text format.
Reply xmetrics(const Query& /*query*/) {
  const StatusReport r = BuildReport();
  Metrics m;
  ProgramMetrics(r, m);
  AccountMetrics(r, m);
  StorageMetrics(r, m);
  ProbeMetrics(r, m);
  ProcessMetrics(m);
  return {HttpStatus::kOk, "text/plain; version=0.0.4; charset=utf-8", {}, m.text()};
}

}  // namespace doz

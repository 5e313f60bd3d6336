// xstatus: what the client is doing, as one JSON object (docs/status.md):
// the inbox thread, the forced download, every account's health, the
// transfers and the queue, storage, what left the air and the console's
// refused logins. Read-only; the facts are console/status_report.h's.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "console/console.h"
#include "console/reply_text.h"
#include "console/status_report.h"
#include "platform/net.h"
#include "store/store.h"
#include "settings/settings.h"
#include "webserver/access.h"

namespace doz {
namespace {

std::string Str(std::string_view text) { return JsonString(text); }
std::string Num(int64_t n) { return std::to_string(n); }
// A time, or null when there is none.
std::string Time(int64_t t) { return t > 0 ? std::to_string(t) : "null"; }
std::string Seconds(double s) { return SecondsText(s); }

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

// A check of the account alone that waits: when it was asked for and when
// it may start (null: at once); null when none waits.
std::string CheckJson(const AccountActivity& s) {
  if (s.check_asked == 0) return "null";
  return "{\"asked\":" + Time(s.check_asked) + ",\"not_before\":" + Time(s.check_not_before) +
         "}";
}

// A full disk in figures, for the advice: what the file needed, what the
// folder has free, what min_free_mb keeps; null unless the latest problem
// is a full disk.
std::string DiskJson(const AccountStatus& a, int64_t floor_bytes) {
  if (a.seen.last_error.empty() || a.seen.cause.kind != ProblemCause::Kind::kDiskFull) {
    return "null";
  }
  return "{\"needed_bytes\":" + (a.seen.needed_bytes > 0 ? Num(a.seen.needed_bytes) : "null") +
         ",\"free_bytes\":" + (a.free_bytes >= 0 ? Num(a.free_bytes) : "null") +
         ",\"floor_bytes\":" + Num(floor_bytes) + "}";
}

std::string AccountJson(const AccountStatus& a, int64_t floor_bytes) {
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
         CauseJson(s) + ",\"restored\":" + (s.restored ? "true" : "false") +
         ",\"check\":" + CheckJson(s) + ",\"disk\":" + DiskJson(a, floor_bytes) + "}";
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

// A store that could not be read at start, and what to do about it.
std::string HeldStoreJson(const UnreadableStore& u) {
  const std::string name = u.file;
  const std::string stem = name.substr(0, name.rfind('.'));
  const std::string backup = stem + ".bu.xml";
  const bool accounts = name == "accounts.xml";
  const std::string advice =
      "Neither " + name + " nor " + backup + " is saved over until it is restored" +
      (accounts ? ", and no account can be added or removed" : "") + ". To get its " + stem +
      " back: set nulligate_encryption back as it was when the file was written, or put a copy "
      "that can be read in its place, then restart the service. To start a new " + name +
      " instead: move " + name + " and " + backup +
      " away (the copy set aside stays) and restart the service.";
  return "{\"file\":" + Str(name) + ",\"path\":" + Str(u.path) + ",\"cause\":" + Str(u.cause) +
         ",\"copy\":" + (u.copy.empty() ? "null" : Str(u.copy)) + ",\"since\":" + Time(u.time) +
         ",\"advice\":" + Str(advice) + "}";
}

// The settings file, when it cannot be read: the page says so on every
// page, as nothing set on the console is kept then.
std::string SettingsFileJson() {
  bool savable = true;
  const std::string problem = SettingsFileProblem(nullptr, &savable);
  return "{\"path\":" + Str(Settings::FilePath()) + ",\"problem\":" +
         (problem.empty() ? "null" : Str(problem + ".")) + ",\"savable\":" +
         (savable ? "true" : "false") + "}";
}

std::string ReportJson(const StatusReport& r) {
  const ActivitySnapshot& a = r.activity;
  const ForcedDownload& f = a.forced;
  const int failing = static_cast<int>(std::count_if(
      r.accounts.begin(), r.accounts.end(),
      [](const AccountStatus& s) { return std::string_view(s.state) == "failing"; }));
  return "{\"now\":" + Num(a.now) + ",\"version\":" + Str(kVersionText) + ",\"host\":" +
         Str(net::HostName()) + ",\"started\":" +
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
         Array(r.accounts,
               [&r](const AccountStatus& account) { return AccountJson(account, r.floor_bytes); }) +
         ",\"transfers\":" + Array(a.transfers, TransferJson) +
         ",\"queue\":" + Array(a.queue, QueuedJson) + ",\"storage\":{\"floor_bytes\":" +
         Num(r.floor_bytes) + ",\"folders\":" + Array(r.folders, FolderJson) +
         "},\"removed\":" + Array(r.removals.recent, RemovedJson) +
         ",\"removed_totals\":" + RemovalTotalsJson(r.removals) +
         ",\"content_version\":" + Str(ContentListingVersion()) +
         ",\"console\":" + ConsoleJson() + ",\"unreadable_stores\":" +
         Array(UnreadableStores(), HeldStoreJson) +
         ",\"settings_file\":" + SettingsFileJson() + "}";
}

}  // namespace

Reply xstatus(const Query& /*query*/) { return Reply::Json(ReportJson(BuildReport())); }

}  // namespace doz

/*
 * Keeps the activity board's per-account facts in a tab-separated text file in the WWW directory
 * and gives them back when the inbox thread starts. HealthFileText writes a head line, a fields
 * comment and one line per account, and ParseHealthFile reads that form back, skipping lines it
 * cannot use. A function-local Saved record, used by the inbox thread, remembers the path, the
 * last text written and each account's state-only line. RestoreAccountHealth fills it from the
 * file, Save skips a write whose text is unchanged, and KeepAccountHealthAfterCycle compares one
 * account's state line to decide whether to save at all.
 */
#include "inbox/health_file.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <map>
#include <set>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "store/store.h"

namespace doz {
namespace {

constexpr char kHeadLine[] = "# dozurav account health 1";
constexpr char kFieldsLine[] =
    "# serial, last attempt, last success, failing since, failures in a row,\n"
    "# last error time, cause, cause server, files pending, failed files, last error";
// The count of tab-separated fields on each account line; ParseHealthFile skips any line with a
// different count.
constexpr size_t kFields = 11;
// Thousands of accounts with long errors stay well under this.
constexpr size_t kMaxFileBytes = 16 << 20;

using Kind = ProblemCause::Kind;
// The only kinds KindNamed can match, so a kind left out here would make every line naming it be
// skipped on reading.
constexpr Kind kKinds[] = {Kind::kOther,     Kind::kUnreachable, Kind::kServerFault, Kind::kRefused,
                           Kind::kDiskFull,  Kind::kDisk,        Kind::kLocal};

std::optional<Kind> KindNamed(std::string_view name) {
  for (Kind k : kKinds) {
    if (name == CauseKindName(k)) return k;
  }
  return std::nullopt;
}

std::string Num(int64_t n) { return std::to_string(n); }

// What the inbox thread saved last; its own.
struct Saved {
  std::string path;  // the file it was saved to
  std::string text;  // as written
  // Each account's line of HealthFileText(..., true), by serial.
  std::map<std::string, std::string> states;
  // A failure with the same errno as the last one is not logged again; a success resets it to 0,
  // so the same error after a success is logged once more.
  int failed_with = 0;  // the errno of the last failed save, told once
};
Saved& LastSaved() {
  static Saved saved;
  return saved;
}

std::string HealthPath() { return WwwDir() + kHealthFileName; }

std::set<std::string> ListedSerials() {
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  std::set<std::string> serials;
  for (const AccountRecord& a : list.Snapshot()) serials.insert(a.serial.str());
  return serials;
}

}  // namespace

std::string HealthFileText(const std::vector<AccountActivity>& accounts, bool state_only) {
  std::string text = std::string(kHeadLine) + "\n" + kFieldsLine + "\n";
  for (const AccountActivity& a : accounts) {
    // In the state-only form every time but failing_since becomes "-" and the failure count
    // becomes "failing" or "-". So going from 3 to 4 failures leaves the state line as it was,
    // while going from 0 to 1 changes it.
    const auto when = [state_only](int64_t t) { return state_only ? std::string("-") : Num(t); };
    text += TabField(a.serial) + "\t" + when(a.last_attempt) + "\t" + when(a.last_success) + "\t" +
            Num(a.failing_since) + "\t" +
            (state_only ? std::string(a.consecutive_failures > 0 ? "failing" : "-")
                        : Num(a.consecutive_failures)) +
            "\t" + when(a.last_error_time) + "\t" + CauseKindName(a.cause.kind) + "\t" +
            TabField(a.cause.server) + "\t" + Num(a.files_pending) + "\t" + Num(a.failed_files) +
            "\t" + TabField(a.last_error) + "\n";
  }
  return text;
}

bool ParseHealthFile(std::string_view text, std::vector<AccountActivity>* accounts) {
  accounts->clear();
  bool head = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!head) {
      // The first line must be exactly the head, or the whole text is refused; empty text also
      // returns false, because head stays false.
      if (line != kHeadLine) return false;
      head = true;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string_view> f = SplitTabs(line);
    // A line with a wrong field count or an empty serial is skipped, not refused.
    if (f.size() != kFields || f[0].empty()) continue;
    std::optional<int64_t> n[6];
    // Fields 1 to 5 and 8 go into n[0] to n[5]; field 9 is parsed on its own, field 6 names the
    // kind, and fields 7 and 10 are kept as text.
    const size_t numbers[6] = {1, 2, 3, 4, 5, 8};
    bool ok = true;
    for (size_t i = 0; i < 6; ++i) {
      n[i] = ParseStrictInt64(f[numbers[i]]);
      ok = ok && n[i] && *n[i] >= 0;
    }
    const std::optional<int64_t> failed = ParseStrictInt64(f[9]);
    const std::optional<Kind> kind = KindNamed(f[6]);
    if (!ok || !failed || *failed < 0 || !kind) continue;
    AccountActivity a;
    a.serial = std::string(f[0]);
    a.last_attempt = *n[0];
    a.last_success = *n[1];
    a.failing_since = *n[2];
    // Capped at one billion so the cast to int cannot overflow.
    a.consecutive_failures = static_cast<int>(std::min<int64_t>(*n[3], 1'000'000'000));
    a.last_error_time = *n[4];
    a.cause = ProblemCause{*kind, std::string(f[7])};
    a.files_pending = static_cast<int>(std::min<int64_t>(*n[5], 1'000'000'000));
    a.failed_files = static_cast<int>(std::min<int64_t>(*failed, 1'000'000'000));
    a.last_error = std::string(f[10]);
    accounts->push_back(std::move(a));
  }
  return head;
}

void RestoreAccountHealth() {
  const std::string path = HealthPath();
  Saved& saved = LastSaved();
  // Reset first, so nothing from an earlier start is compared against.
  saved = Saved{};
  saved.path = path;
  std::string text;
  const int rc = ReadWholeFile(path, &text, kMaxFileBytes);
  // A missing file is no error: saved.text stays empty, so the first Save writes the file.
  if (rc == ENOENT) return;
  std::vector<AccountActivity> kept;
  if (rc != 0 || !ParseHealthFile(text, &kept)) {
    AppendToLogFormatted(kLogWarning,
                         "The accounts' health kept in %s could not be read (%s): it starts "
                         "afresh with the next check of each account.",
                         path.c_str(),
                         rc != 0 ? SystemErrorText(rc).c_str() : "not an account health file");
    return;
  }
  const std::set<std::string> listed = ListedSerials();
  // Accounts no longer in the list are not given to the board.
  std::erase_if(kept, [&](const AccountActivity& a) { return listed.count(a.serial) == 0; });
  Activity().Restore(kept);
  // Matching the restored accounts' text means a Save that finds them unchanged writes nothing.
  saved.text = HealthFileText(kept);
  for (const AccountActivity& a : kept) saved.states[a.serial] = HealthFileText({a}, true);
}

namespace {

// The accounts of the list the board has facts of.
std::vector<AccountActivity> KeptAccounts() {
  const std::set<std::string> listed = ListedSerials();
  std::vector<AccountActivity> kept;
  for (AccountActivity& a : Activity().Snapshot().accounts) {
    // An account with no attempt that was not restored has no facts to keep.
    if (listed.count(a.serial) > 0 && (a.last_attempt > 0 || a.restored)) kept.push_back(std::move(a));
  }
  return kept;
}

// Writes the file for `kept` unless it holds that already.
void Save(const std::vector<AccountActivity>& kept) {
  const std::string path = HealthPath();
  Saved& saved = LastSaved();
  // A changed WWW directory drops what was remembered for the old path.
  if (saved.path != path) {
    saved = Saved{};
    saved.path = path;
  }
  std::string text = HealthFileText(kept);
  if (text == saved.text) return;
  if (const int rc = WriteFileAtomic(path, text, FileAccess::kPrivate); rc != 0) {
    if (rc != saved.failed_with) {
      AppendToLogFormatted(kLogWarning,
                           "The accounts' health could not be kept in %s (%s): a restart would "
                           "forget which accounts fail.",
                           path.c_str(), SystemErrorText(rc).c_str());
    }
    saved.failed_with = rc;
    return;
  }
  saved.text = std::move(text);
  // States are replaced only after a successful write, so a failed save leaves the old ones for
  // the comparison.
  saved.states.clear();
  for (const AccountActivity& a : kept) saved.states[a.serial] = HealthFileText({a}, true);
  saved.failed_with = 0;
}

}  // namespace

void KeepAccountHealth() { Save(KeptAccounts()); }

void KeepAccountHealthAfterCycle(const std::string& serial) {
  const Saved& saved = LastSaved();
  for (const AccountActivity& a : Activity().Snapshot().accounts) {
    if (a.serial != serial) continue;
    const auto it = saved.states.find(serial);
    // A save is skipped only when the path is the same and the account's remembered line equals
    // its current state line. An account missing from the snapshot or from saved.states leads to a
    // save.
    if (saved.path == HealthPath() && it != saved.states.end() &&
        it->second == HealthFileText({a}, true)) {
      return;  // the same state: the pass's end saves the new times
    }
    break;
  }
  Save(KeptAccounts());
}

}  // namespace doz

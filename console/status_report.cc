#include "console/status_report.h"

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "metadata/content_folder.h"
#include "platform/env.h"
#include "settings/settings.h"
#include "store/store.h"

namespace doz {
namespace {

constexpr int64_t kMiB = 1'048'576;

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

// The account's facts: the board's (this run's, or those kept from before
// the start), or what accounts.xml remembers when the board has none (the
// first start of a version that kept no health).
AccountStatus AccountStatusOf(const AccountRecord& record, const ActivitySnapshot& activity) {
  AccountStatus a;
  a.serial = record.serial.str();
  a.network = record.network.str();
  a.content_path = ContentFolder::Of(record).dir();
  const auto board = std::find_if(activity.accounts.begin(), activity.accounts.end(),
                                  [&](const AccountActivity& b) { return b.serial == a.serial; });
  const bool cycled =
      board != activity.accounts.end() && (board->last_attempt > 0 || board->restored);
  if (board != activity.accounts.end()) a.seen = *board;
  if (!cycled) {
    a.seen.last_success = ParseDateTime(record.lastdownload.str(), DateOrder::kMonthFirst);
    a.seen.consecutive_failures = std::max(record.failedfilecount, 0);
    if (a.seen.consecutive_failures > 0 && a.seen.last_error.empty()) {
      a.seen.last_error = "the inbox could not be read (before the last start)";
    }
  }
  const bool transferring =
      std::any_of(activity.transfers.begin(), activity.transfers.end(),
                  [&](const TransferActivity& t) { return t.account == a.serial; });
  a.state = StateOf(a.seen, cycled, transferring);
  return a;
}

// The content folders, each once with the accounts it serves. Partial
// downloads live in each content folder's TEMP/, on the same file system,
// so the content folder's free space is the one that counts.
std::vector<FolderStatus> FoldersOf(const std::vector<AccountStatus>& accounts, int64_t floor) {
  std::vector<FolderStatus> folders;
  for (const AccountStatus& a : accounts) {
    if (a.content_path.empty()) continue;
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const FolderStatus& f) { return f.path == a.content_path; });
    if (it == folders.end()) {
      FolderStatus folder;
      folder.path = a.content_path;
      folders.push_back(std::move(folder));
      it = folders.end() - 1;
    }
    it->accounts.push_back(a.serial);
  }
  for (FolderStatus& f : folders) {
    MeasureFolder(&f, floor);
    for (const AccountStatus& a : accounts) {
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
  return folders;
}

}  // namespace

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
    r.accounts.push_back(AccountStatusOf(record, r.activity));
  }
  r.folders = FoldersOf(r.accounts, r.floor_bytes);
  for (AccountStatus& a : r.accounts) {
    for (const FolderStatus& f : r.folders) {
      if (f.path == a.content_path && f.error == 0) a.free_bytes = f.free_bytes;
    }
  }
  r.removals = Removals().Report();
  return r;
}

std::string SecondsText(double seconds) { return StrFormat("%.3f", seconds); }

}  // namespace doz

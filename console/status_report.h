// The facts behind the status answers (xstatus, /metrics): one snapshot
// of what the client is doing, taken without holding any lock while the
// answer is written.
//
// The facts come from a copy of the activity board (inbox/activity.h), a
// snapshot of the account list taken under the account lock, the settings
// and the file systems of the content folders. An account's health is the
// board's, which keeps it across restarts (inbox/health_file.h); only when
// the board knows nothing of an account are its last success and failures
// those accounts.xml keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inbox/activity.h"
#include "metadata/removal_history.h"

namespace doz {

struct AccountStatus {
  std::string serial, network, content_path;
  // "up_to_date", "behind" (files still to come without a failure),
  // "checking" or "downloading" (a cycle runs), "failing" or "never_run".
  const char* state = "never_run";
  AccountActivity seen;  // the board's facts, merged with the store's
  int64_t free_bytes = -1;  // free on its content folder's file system; -1: unknown
};

struct FolderStatus {
  std::string path;  // a content folder (partial downloads wait in its TEMP/)
  std::vector<std::string> accounts;  // serials
  int error = 0;                      // of the free-space query; 0: known
  int64_t free_bytes = 0, size_bytes = 0;
  // "full": less free than the floor downloads keep (they wait), or under
  // 1 MiB; "low": under twice the floor, or under 5 % of the file system;
  // "ok"; "unknown" when the free space cannot be read.
  const char* level = "unknown";
  // A failing account it serves whose latest problem is a full disk: the
  // folder is not shown with room to spare whatever the free space reads.
  bool disk_full = false;
  std::string disk_full_account, disk_full_error;
  int64_t disk_full_time = 0;
};

struct StatusReport {
  ActivitySnapshot activity;
  std::vector<AccountStatus> accounts;  // in the account list's order
  std::vector<FolderStatus> folders;    // each content folder once
  int64_t floor_bytes = 0;              // min_free_mb
  int64_t polling_interval_s = 0;
  RemovalReport removals;  // what left the air, newest first
};

StatusReport BuildReport();

// Seconds with three decimals, as both answers show durations.
std::string SecondsText(double seconds);

}  // namespace doz

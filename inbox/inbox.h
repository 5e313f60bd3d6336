// The inbox worker: keeps every account's content folder in step with its
// content network. The service host starts it and stops it through its
// handshake; the console sets the force flag to ask for a pass now.
//
// One pass: copy the account list (under the account lock), ask each due
// account's servers for its inbox, record and fetch the deliveries, confirm
// them, delete revoked and expired content, merge the copies back and save
// accounts.xml (under the lock again). Then wait one polling interval in
// 2-second sleeps, sending status reports and retrying failed accounts every
// 5 minutes of waiting. All timing goes through env() (NowSeconds, SleepMs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "inbox/partial_download.h"  // Download
#include "metadata/content_upkeep.h"
#include "metadata/meta_cache.h"
#include "metadata/metadata.h"
#include "metadata/record_writer.h"
#include "platform/event.h"
#include "serverclient/http_request.h"
#include "store/store.h"

namespace doz {

WorkerHandshake& InboxHandshake();
// Set by the console's forced download; cleared at the end of the pass it triggered.
std::atomic<bool>& ForceFlag();

// The thread body: signals `started` on entry and `stopped` on exit, and
// runs until the handshake's stop flag is set. The flag is seen every 2
// seconds of waiting, between accounts and deliveries, and by the transfer
// in progress (through a RequestScope), so a stop ends the thread within a
// few seconds even in the middle of a download. No exception ends it: a
// pass that throws is logged (level 3) and the next pass runs.
void InboxThread();
// True once the inbox thread has been asked to stop.
bool StopRequested();

// A check of one account alone, asked for by the console ("Check now", a
// changed content folder, a new account). The waiting inbox thread runs the
// account's cycle within 2 seconds (a pass under way ends first; a pass
// that reaches the account takes the request), inside the reporting window
// or not, but never within a minute of the account's last inbox: it then
// runs once that minute is over. The board shows the request until the
// cycle starts (AccountActivity::check_asked). Any thread.
void RequestAccountCheck(const std::string& serial);

// ---- Schedule ---------------------------------------------------------------

inline constexpr int64_t kMinPollingIntervalMs = 1'800'000;  // 30 minutes
inline constexpr int64_t kStatusPassEveryMs = 300'000;        // 5 minutes of waiting
inline constexpr int64_t kWaitStepMs = 2'000;

// The retry of an account whose deliveries could not all be fetched: the
// first one 5 minutes after the cycle started, and twice as late each time
// the same files fail again, up to the polling interval. Files that had not
// failed before start it over at 5 minutes.
struct FileRetry {
  std::vector<std::string> files;  // the names that failed last time, sorted
  int64_t delay_s = 0;             // from the start of the last cycle to the retry
  int64_t due = 0;                 // seconds since 1970
};
inline constexpr int64_t kFirstFileRetrySeconds = 300;

// The schedule values of the inbox thread. Read from the settings at thread
// start; the window is changed by the system inbox, the two intervals by
// ApplyServerFrequencies. Used by the inbox thread only (tests set them
// while no inbox thread runs), so they need no lock.
struct InboxSchedule {
  int window_start_hr = 0;   // UTC
  int window_start_min = 0;
  int window_start_sec = 0;
  int window_duration = 86400;  // minutes; 1440 or more: always inside
  int64_t polling_interval_ms = 240 * 60'000;
  int64_t status_interval_s = 30 * 60;
  int64_t thread_start_time = 0;  // for the uptime of the status report
  int64_t cycle_start_time = 0;   // start of the running account cycle
  // The running main pass was forced (it took the force flag when it
  // started; a forced download asked for during it starts the next pass).
  bool forced_pass = false;
  // A forced pass that skipped accounts whose last inbox was under a minute
  // old leaves the force flag set; the next forced pass waits until then.
  int64_t force_not_before = 0;
  // Accounts whose last cycle read the inbox but left deliveries it could
  // not fetch or place, by serial: the status passes try them again.
  std::map<std::string, FileRetry> file_retries;
};
InboxSchedule& Schedule();

// True when the UTC time of day of t lies in the daily reporting window
// (bounds included; the window may run past midnight). Settings out of
// range (hour >= 24, minute or second >= 60, duration >= 1440, negative
// values) put every time inside.
bool InReportingWindow(const InboxSchedule& schedule, int64_t t);
bool InReportingWindow(int64_t t);

// inbox_freq (minutes, default 240) in milliseconds, never below 30 minutes.
int64_t ReadPollingIntervalMs();

// The periodic pass: status reports of the accounts whose time has come,
// and (unless `startup`) a new account cycle, inside the reporting window,
// for accounts whose last inbox call failed and for those whose file retry
// (Schedule().file_retries) is due.
void RunStatusPass(bool startup);

// One full synchronisation of one account (a snapshot copy): inbox, fetch
// and receipts, revocations, expiry, upgrade.
void RunAccountCycle(AccountRecord& account);

// Asks every account's system inbox for the polling and status frequencies
// and applies the smallest positive ones.
void ApplyServerFrequencies(std::vector<AccountRecord>& accounts);

// ---- Account inbox and fetch ---------------------------------------------

// What one account inbox delivered. Lives for one account cycle.
struct InboxLists {
  CFileList deliveries;   // ordinary and upgrade deliveries, in reply order
  CFileList revocations;  // unexpired revocations (fname and isci only)
  // What the cycle read of the content directory, shared by the recording,
  // fetch, revocation and expiry steps so each record is read once
  // (metadata/meta_cache.h); its read-ahead starts with the inbox request.
  MetaCache meta;
  // The cycle's writes of records (metadata/record_writer.h), told to `meta`.
  RecordWriter records{meta};
  // The cycle's fetch (FetchDeliveries, with `meta`) follows the inbox: the
  // record of a file still to be fetched is written once, with its arrival
  // (RecordDelivery's `fetch_follows`), not when the inbox is read.
  bool fetch_follows = false;
};

// Asks the account's servers (server1, then server2) for its inbox, fills
// the lists, records each ordinary delivery's metadata and keeps the
// account's inbox bookkeeping. True when a reply with an inbox arrived;
// otherwise *failure (when given) says why in plain words, and so does the
// activity board (inbox/activity.h).
[[nodiscard]] bool RequestAccountInbox(AccountRecord& account, InboxLists* lists,
                                       std::string* failure = nullptr);
// The reply step of RequestAccountInbox: reads an inbox reply body (the
// server answered), fills the lists, records the deliveries and keeps the
// bookkeeping. True when the reply holds an inbox.
// Given the reply by moving it in, it makes no copy of the whole reply.
// Without an inbox, *failure (when given) says why.
[[nodiscard]] bool ReadAccountInboxReply(AccountRecord& account, std::string reply,
                                         InboxLists* lists, std::string* failure = nullptr);

// What bounds a fetch: the inbox thread's stop flag, seen before each
// delivery (and by the transfer in progress, through the thread's
// RequestScope), and the time after which the deliveries not taken up yet
// wait for a later cycle (the cycle's start plus one polling interval).
struct FetchBounds {
  int64_t deadline = std::numeric_limits<int64_t>::max();  // seconds since 1970
  const std::atomic<bool>* stop = nullptr;  // none: not stopped
};

// Makes the account's content directory hold every delivery: downloads what
// is missing, re-confirms what is held but unconfirmed, and prepares the
// installer command of a newer upgrade in *upgrade_command (left empty when
// there is none). Sets each delivery's status (kDeliveryHeld,
// kDeliveryMissing; inbox/fetch.cc says where). With the cycle's record
// writer, what the recording step read is not read again, and the records
// it left to the fetch (of files still to be fetched) are written: whole,
// with their files' arrival, and at the end for those not placed. Returns
// the names of the content deliveries it took up but could not fetch or
// place (those it did not reach, after a stop or past the deadline, are not
// among them).
// *upgrade_command: the installer command of the pass's accepted upgrade
// (one refused after it leaves it), or empty.
std::vector<std::string> FetchDeliveries(const AccountRecord& account, CFileList* deliveries,
                                         std::string* upgrade_command,
                                         RecordWriter* records = nullptr,
                                         const FetchBounds& bounds = {});

// ---- System inbox, status report and upgrade -------------------------------
// (inbox/system_inbox.cc and inbox/upgrade.cc)

// Fetches the account's system inbox and applies the hosts, window and
// network name it announces (on the given copy; the caller merges it back).
// *inbox_freq and *report_freq get the announced frequencies in minutes, 0
// when none. True when a reply arrived.
bool RequestSystemInbox(AccountRecord& account, int* inbox_freq, int* report_freq);
// The reply step of RequestSystemInbox: applies what the reply body
// announces. A new host is taken only when it answers `path` (the system
// inbox request).
void ReadSystemInboxReply(AccountRecord& account, std::string_view reply,
                          const std::string& path, int* inbox_freq, int* report_freq);
// Renames network `old_name` (id `network_id`) to `new_name` on the accounts
// and in the metadata files.
void MigrateNetworkReferences(const std::string& old_name, int network_id,
                              const std::string& new_name);
// True when `name` is an upgrade file name the program accepts:
// "upgrade_dozurav_", one to six hexadecimal digits (its version,
// inbox/upgrade_manifest.h), ".msi" or ".exe".
bool IsUpgradeFileName(std::string_view name);
// The request path that asks an upgrade's server for the file `file_name`
// (the package's own request, for its manifest and their signatures).
using UpgradeRequestPath = std::function<std::string(const std::string& file_name)>;
// True when the upgrade file `name`, downloaded into `dir` (the binary
// directory) from `server`, may be run: its manifest and the manifest's
// signature, fetched from `server` (paths from `path_of`), verify with the
// setting upgrade_public_key (trusted only in a settings file no other user
// can change), name this program, this file and the version its name
// carries, newer than the running one and never run here, and the SHA-256
// of the file's bytes as they lie in `dir`, a folder no other user can
// change. The version is then recorded as run. Otherwise a level 2 line
// says why, the file is removed, and false. See inbox/upgrade_manifest.h.
[[nodiscard]] bool UpgradeIsSigned(const std::string& server, const UpgradeRequestPath& path_of,
                                   const std::string& dir, const std::string& name);
// True when the version the upgrade name `name` carries ran here before
// (BIN/upgrades_run.txt).
bool UpgradeRanBefore(const std::string& name);
// Removes leftover upgrade files from the binary directory.
void DeleteUpgradeFiles();
// Starts the installer command prepared by FetchDeliveries.
void InstallUpgrade(const std::string& command);
// Tells the account's server that the station is alive.
void SendStatusReport(const AccountRecord& account);

}  // namespace doz

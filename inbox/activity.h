// The activity board: what the inbox thread is doing and what it has come
// to, for the console (status page, account health, /metrics).
//
// Writers: the inbox thread (passes, account cycles, the queue, problems it
// meets) and the download path through a TransferWatch (one per file being
// fetched; several may run at once). Reader: the console, which takes a copy
// (Snapshot) and works on that. Everything on the board is guarded by the
// board's own lock, which is held only to copy or change a few values,
// never across a file or network operation, and is taken inside no other
// lock.
//
// Times are seconds since 1970 UTC (env().NowSeconds()); speeds and
// durations come from the monotonic clock (env().MonotonicMs()), so tests
// run the board on a clock they move. Counters start at 0 when the program
// starts. Each account's health (failing since when, the last cause, the
// files waiting, the last success and attempt) is kept across restarts by
// the inbox thread (inbox/health_file.h), which gives it back to the board
// at start (Restore) before the console can ask.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "inbox/download.h"

namespace doz {

// What a problem is about, for the console's sentence ("content server
// 127.0.0.1:47011 not reachable") and what it advises.
struct ProblemCause {
  enum class Kind {
    kOther,        // anything else (a refused file name, no content folder, ...)
    kUnreachable,  // the server cannot be reached: no connection, no answer in time
    kServerFault,  // the server answered, with an error or nothing usable
    kRefused,      // the server refused the account
    kDiskFull,     // the content folder's disk is full, or min_free_mb would not stay free
    kDisk,         // the content folder cannot be written (read-only, no permission)
    kLocal,        // this machine ran short of descriptors or memory
  };
  Kind kind = Kind::kOther;
  std::string server;  // the content server it is about; empty when none is
};

// "other", "unreachable", "server_fault", "refused", "disk_full", "disk", "local".
const char* CauseKindName(ProblemCause::Kind kind);
// The cause of a request to `server` that came to nothing (FailureInWords
// says it in words).
ProblemCause CauseOf(const std::string& server, const HttpResult& result);
// The same for a download, which may also have been kept from a disk
// that would have filled.
ProblemCause CauseOf(const std::string& server, const DownloadResult& result);

// One account's inbox work, as far as this run of the program has seen it.
struct AccountActivity {
  std::string serial;
  bool running = false;          // a cycle of this account is under way
  int64_t last_attempt = 0;      // start of its last cycle; 0: none yet
  int64_t last_success = 0;      // end of its last cycle without a problem
  int64_t failing_since = 0;     // start of the first failed cycle of the run of
                                 // failures it is in; 0 when its last cycle succeeded
  int consecutive_failures = 0;  // cycles with a problem since the last success
  std::string last_error;        // the latest problem in plain words (kept after
                                 // a success, with its time, as history)
  int64_t last_error_time = 0;
  ProblemCause cause;            // what the latest problem is about
  int64_t needed_bytes = 0;      // a full disk: the size of the file that did not fit; 0:
                                 // unknown
  int files_pending = 0;         // deliveries of its last inbox not held yet
  bool payload_known = false;
  int64_t payload_bytes = 0;     // content held in its folders, last measured
  int64_t files_downloaded = 0;  // whole files fetched (counter)
  int64_t bytes_downloaded = 0;  // bytes of those files (counter)
  int64_t failed_cycles = 0;     // cycles with a problem (counter)
  double last_cycle_seconds = 0; // how long its last cycle took
  int failed_files = 0;          // deliveries its last cycle could not fetch or place
  int64_t next_try = 0;          // when the inbox thread tries it again after a failed
                                 // inbox call or failed files; 0: no retry planned
  bool restored = false;         // the health above is from before the last start
                                 // (inbox/health_file.h); no cycle of this run yet
  int64_t check_asked = 0;       // the console asked for a check of this account alone
                                 // ("Check now", a new content folder, a new account)
                                 // that has not started yet; 0: none
  int64_t check_not_before = 0;  // ... held by the one-minute rule until then; 0: at once
};

// One transfer in progress.
struct TransferActivity {
  std::string account;  // serial
  std::string file;
  std::string server;
  int64_t started = 0;           // when the request went out
  int64_t bytes = 0;             // written so far
  int64_t total = 0;             // declared or announced size; 0 when unknown
  int64_t bytes_per_second = 0;  // over the last few seconds; 0 while stalled
  int64_t idle_seconds = 0;      // since the last byte arrived (or the request went out)
  bool stalled = false;          // no byte for kStallSeconds
};

// A transfer that has received nothing for this long shows as stalled, with
// a speed of 0 (the download itself gives up after 40 s without a byte).
inline constexpr int64_t kStallSeconds = 10;

// A delivery of the running cycle not looked at yet (held files drop out
// at once, missing ones when fetched).
struct QueuedFile {
  std::string account;
  std::string file;
  int64_t size = 0;  // as the inbox announced it; 0 when unknown
};

// "Download now": the last forced download the console asked for.
struct ForcedDownload {
  enum class State { kNone, kQueued, kRunning, kDone, kFailed };
  State state = State::kNone;
  int64_t requested = 0;    // when the console asked (the latest request)
  uint64_t requests = 0;    // how many times the console has asked so far
  int64_t started = 0;      // when the forced pass began; 0 before
  int64_t finished = 0;     // when it ended; 0 before
  int64_t not_before = 0;   // queued behind the one-minute rule: not before this
  int accounts = 0;         // accounts the forced pass has cycled
  int failed_accounts = 0;  // ... of them with a problem
  int new_files = 0;        // files it fetched whole
};

struct ActivitySnapshot {
  int64_t now = 0;
  int64_t thread_started = 0;  // 0 while the inbox thread has not started
  bool passing = false;        // a main pass is running
  int64_t pass_started = 0;    // start of the running or last main pass
  int64_t next_pass = 0;       // when the waiting inbox thread passes next; 0 while passing
  ForcedDownload forced;
  std::vector<AccountActivity> accounts;  // by serial
  std::vector<TransferActivity> transfers;  // oldest first
  std::vector<QueuedFile> queue;            // in the order they are taken
};

class ActivityBoard {
 public:
  ActivityBoard() = default;
  ActivityBoard(const ActivityBoard&) = delete;
  ActivityBoard& operator=(const ActivityBoard&) = delete;

  // ---- The inbox thread ----
  void ThreadStarted();
  // A main pass begins; `forced` when it took the force flag.
  void PassStarted(bool forced);
  void PassEnded();
  // The waiting thread's next pass; set again whenever the interval changes.
  void NextPassAt(int64_t when);
  // The pass left the force flag set for accounts checked under a minute ago:
  // the forced download is queued until `when`.
  void ForceDeferred(int64_t when);

  void CycleStarted(const std::string& serial);
  // A problem of the running cycle in plain words (the inbox could not be
  // read, a file name was refused, ...; kept to 1 KiB, the rest cut off
  // with "..."); `file` names the delivery it is
  // about ("" for the account as a whole), `cause` what it is about. A
  // later success of the same file's transfer takes it back.
  void Problem(const std::string& serial, const std::string& file, const std::string& words,
               ProblemCause cause = {}, int64_t needed_bytes = 0);
  // The cycle is over: `inbox_read` when the inbox arrived; `pending` files
  // of it are not held yet (-1: unknown, the count stays); the account's
  // content now takes `payload` bytes (-1: not measured). A cycle with a
  // problem, or without an inbox, is a failure.
  void CycleEnded(const std::string& serial, bool inbox_read, int pending, int64_t payload);
  // The cycle was cut short by a stop: neither success nor failure.
  void CycleStopped(const std::string& serial);
  void SetPayload(const std::string& serial, int64_t payload);
  // When the account is tried again (0: no retry planned), and how many
  // deliveries of its last cycle could not be fetched or placed.
  void RetryPlanned(const std::string& serial, int64_t when, int failed_files);
  // A check of the account alone is asked for (the console), or held by the
  // one-minute rule until `not_before`; the account's next cycle takes it.
  void CheckAsked(const std::string& serial, int64_t not_before);
  // At start: the health each account had before (inbox/health_file.h), for
  // accounts no cycle of this run has touched yet. Counters stay at 0.
  void Restore(const std::vector<AccountActivity>& kept);

  // The deliveries of the running cycle, before the fetch looks at them.
  void Queue(const std::string& serial, std::vector<QueuedFile> files);
  // The fetch is done with `file` (held, fetched or failed). The fetch
  // settles the deliveries in the order they were queued, so a queued file
  // is the account's first in the queue when it is settled: only that one
  // is looked at (a pass over thousands of held files, none of them queued,
  // does not search the queue once per file).
  void Settled(const std::string& serial, std::string_view file);

  // ---- The console ----
  // "Download now" was asked for (before the force flag is set).
  void ForceRequested();
  ActivitySnapshot Snapshot() const;

  // ---- The download path (TransferWatch) ----
  int64_t TransferBegan(const std::string& serial, const std::string& file,
                        const std::string& server, int64_t expected);
  void TransferBytes(int64_t id, int64_t received, int64_t total);
  void TransferEnded(int64_t id, const DownloadResult& result);

  // Forgets everything (tests).
  void Reset();

 private:
  struct Transfer {
    TransferActivity shown;
    int64_t start_ms = 0;
    // Two points of the speed window: the rate is taken from the older.
    int64_t mark_ms = 0, mark_bytes = 0;
    int64_t prev_mark_ms = 0, prev_mark_bytes = 0;
    int64_t last_byte_ms = 0;  // when the byte count last grew (or the transfer began)
  };
  struct Account {
    AccountActivity shown;
    int64_t cycle_start_ms = 0;
    int cycle_new_files = 0;
    std::map<std::string, std::string> problems;  // of the running cycle, by file
  };
  Account& AccountLocked(const std::string& serial) REQUIRES(mu_);
  ForcedDownload::State ForceStateLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  int64_t thread_started_ GUARDED_BY(mu_) = 0;
  bool passing_ GUARDED_BY(mu_) = false;
  bool pass_forced_ GUARDED_BY(mu_) = false;
  int64_t pass_started_ GUARDED_BY(mu_) = 0;
  int64_t next_pass_ GUARDED_BY(mu_) = 0;
  uint64_t force_requests_ GUARDED_BY(mu_) = 0;  // asked for so far
  uint64_t force_taken_ GUARDED_BY(mu_) = 0;     // taken by a forced pass so far
  bool force_deferred_ GUARDED_BY(mu_) = false;
  ForcedDownload forced_ GUARDED_BY(mu_);
  std::map<std::string, Account> accounts_ GUARDED_BY(mu_);
  std::map<int64_t, Transfer> transfers_ GUARDED_BY(mu_);
  int64_t next_transfer_id_ GUARDED_BY(mu_) = 1;
  // Files settle in the order they were queued: taken from the front.
  std::deque<QueuedFile> queue_ GUARDED_BY(mu_);
};

// The program's board.
ActivityBoard& Activity();

// The observer one fetched file reports through: each attempt shows as a
// transfer on the board; a failed one is a problem of the account's cycle
// (DownloadFailureInWords), taken back when a later attempt brings the file.
class TransferWatch : public TransferObserver {
 public:
  TransferWatch(ActivityBoard& board, std::string serial, std::string file)
      : board_(board), serial_(std::move(serial)), file_(std::move(file)) {}
  ~TransferWatch() override;
  TransferWatch(const TransferWatch&) = delete;
  TransferWatch& operator=(const TransferWatch&) = delete;

  void Begin(const std::string& server, int64_t expected) override;
  void Bytes(int64_t received, int64_t total) override;
  void End(const DownloadResult& result) override;

 private:
  ActivityBoard& board_;
  std::string serial_, file_, server_;
  int64_t id_ = 0;  // of the transfer on the board; 0 when none is open
};

}  // namespace doz

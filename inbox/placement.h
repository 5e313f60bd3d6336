// The placement: the fetch's whole downloads on their way into place, and
// their receipts. The fetch (inbox/fetch.cc) decides and downloads; what it
// downloaded is added here, and leaves in a flush.
//
// DESIGN
//
// A receipt tells the server it may stop offering a file, so it must never
// leave before the file and its record are durable: a crash after a
// receipt must find them on disk. Every receipt leaves from here, and only
// after Flush made every record written before it durable:
//
//   Add          a whole download: its record's new text (the revision and
//                the arrival, WriteArrivalRecord; for a new file the whole
//                record, made from the delivery now) is written deferred;
//                grouped, the file waits whole in TEMP/; else it is in place
//                already (synced alone), and its receipt waits
//   a group      1. one sync of each file system the waiting files are on
//                   (and of the content folder's): it makes their data and
//                   their records' temporaries durable, and with them the
//                   renames of the group before
//                2. the receipts of the group before, in order, handed to
//                   the receipt sender (side by side on the inbox thread
//                   with parallel_downloads); each delivery confirmed is
//                   kDeliveryHeld once the inbox thread takes its answer.
//                   A failed sync sends none of them: the next cycle
//                   confirms the held files
//                3. each waiting file takes its name (a failed sync or
//                   rename keeps neither the file nor its record)
//                4. the records: committed (the renames:
//                   MetaCache::CommitWrites, which syncs first itself unless
//                   step 1 covered every record); their receipts wait for
//                   the next group's sync
//   Flush        a group, then one more sync for its renames and its
//                receipts, then every receipt's answer: nothing is left
//                waiting
//   SendReceiptNow  a held file's receipt again, after a Flush and after
//                every receipt handed to the sender
//
// So a stream of small files takes one sync per group, and no receipt ever
// leaves before its file's data, its record and both their names are
// durable.
//
// A group of 32 waiting files has its step 1 run ahead, on a thread of its
// own (SyncAhead), while the next files download; steps 2 to 4 follow once
// that sync is done, at the next group or flush, and commit only the
// records that sync covered (written before it started). Its receipts
// then leave one group later; at most one sync runs at a time, and every
// flush first settles the group whose sync runs ahead.
//
// The receipts leave on a thread of their own (ReceiptSender), one after
// another on its own kept connection, while the next files download. The
// sender writes nothing the inbox thread reads: the inbox thread applies
// its answers (each delivery confirmed is kDeliveryHeld) at each group and
// at the flush, which waits for the last. Its requests are bounded by the
// inbox thread's stop request, and a server that timed out on one thread
// is skipped by the other for the rest of the pass once they meet there.
//
// A file or record replaced by a rename is freed once its last name goes,
// and freeing can wait on the disk (a file system mounted to discard freed
// blocks does it there and then, for each file). The placement holds the
// replaced one open across the rename and lets a thread of its own
// (FileReleaser) close it, so that wait runs beside the downloads; the
// fetch waits for it at its end.
//
// When a flush is due is one policy, FlushIfDue: before a delivery whose
// name waits (it must find its file held, as one at a time would), before
// a receipt sent at once, before a long download (over 8 MiB or of unknown
// size: the files go on air and the receipts leave first; or once the
// group's first file has waited 5 seconds), a group once 32 files or
// receipts wait, and at the fetch's end.
//
// Grouping (one sync for many files instead of one per file) is for files
// that arrive one at a time in place; with parallel_downloads or the move
// mode each file is synced and renamed as it arrives. One placement per
// fetch, on the inbox thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "metadata/content_upkeep.h"
#include "metadata/meta_cache.h"
#include "platform/env.h"
#include "platform/heartbeat.h"
#include "platform/thread.h"

namespace doz {

class HTTPRequest;  // serverclient/http_request.h

// Where a fetch places its files and sends their receipts.
struct PlacementSetup {
  std::string serial;
  std::string server1;
  std::string server2;
  std::string dir;               // the content directory
  MetaCache* cache = nullptr;    // the cycle's, deferring its writes
  bool group_data = false;       // whole files wait in TEMP/ for their group's sync
  size_t parallel = 1;           // receipts started side by side (parallel_downloads)
  std::string network;           // the account's: of every delivery placed
};

// A whole download, as the fetch hands it over.
struct Arrival {
  DeliveryRecord* delivery = nullptr;
  std::string target;            // the folder it goes to (ending with '/')
  bool from_first = true;        // served by server1, else server2: its receipt goes there first
  bool in_subfolder = false;     // target is the network's sub-folder
  bool replacing = false;        // it replaces a held older revision (FetchStep::kReplace)
  std::string found_network;     // the network whose file holds the top
  int64_t audio_seconds = -1;    // the play length estimated as it arrived; -1: read the file
  int32_t inbox_status = 0;      // the receipt state the inbox gave (a new record keeps it)
};

// Closes files on a thread of its own, started at the first one; the
// destructor waits until every file handed over is closed.
class FileReleaser {
 public:
  FileReleaser() = default;
  ~FileReleaser();
  FileReleaser(const FileReleaser&) = delete;
  FileReleaser& operator=(const FileReleaser&) = delete;

  void Release(std::vector<std::unique_ptr<File>> files) EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::vector<std::unique_ptr<File>> queue_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  Thread thread_;
};

// Syncs file systems on a thread of its own, one request at a time, so
// that a group's sync runs while the next group downloads. The destructor
// waits for a sync under way.
class SyncAhead {
 public:
  SyncAhead() = default;
  ~SyncAhead();
  SyncAhead(const SyncAhead&) = delete;
  SyncAhead& operator=(const SyncAhead&) = delete;

  // Starts syncing the file system of each of `folders`; false (nothing
  // started) when no thread can be had.
  [[nodiscard]] bool Start(std::vector<std::string> folders) EXCLUDES(mu_);
  // Waits for the sync started last: each folder's result (0 or the errno).
  std::map<std::string, int> Wait() EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  std::vector<std::string> asked_ GUARDED_BY(mu_);  // folders to sync
  bool started_ GUARDED_BY(mu_) = false;            // a request not answered yet
  std::map<std::string, int> answer_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  Thread thread_;
};

// Sends receipts on a thread of its own, one after another in the order
// they were handed over, on that thread's own kept connection, so that the
// downloads go on while the servers answer. It writes nothing the inbox
// thread reads: each answer is handed back (Take, Wait) for the inbox
// thread to apply. Its requests are bounded by the stop request and stamp
// the heartbeat of the scope of the thread that made it (RequestScope).
// The destructor waits until every receipt handed over is answered.
class ReceiptSender {
 public:
  // A receipt, with all the sender reads of its delivery (copied).
  struct Job {
    DeliveryRecord* delivery = nullptr;  // not read here: handed back with its answer
    int32_t id = 0;
    bool from_first = true;  // served by server1, else server2: its receipt goes there first
    // The delivery was held before its receipt was answered.
    bool held = false;
    // Once held, the log says the file went to the network's sub-folder
    // (network) because network `found_network` holds one of that name.
    bool tell_subfolder = false;
    std::string fname;
    std::string network;
    std::string found_network;
  };
  struct Answer {
    DeliveryRecord* delivery = nullptr;
    bool confirmed = false;  // a server answered 200
  };
  // The answers handed back, in order, and what the sender's requests
  // learnt that the inbox thread's scope keeps too.
  struct Answers {
    std::vector<Answer> answers;
    std::set<std::string> slow_servers;  // timed out in this pass
    int shortage = 0;                    // the errno of a local shortage, 0 when none
  };

  // `parallel`: receipts whose requests may be under way at once (the
  // account's parallel_downloads); they are still answered in order.
  ReceiptSender(std::string serial, std::string server1, std::string server2,
                size_t parallel = 1);
  ~ReceiptSender();
  ReceiptSender(const ReceiptSender&) = delete;
  ReceiptSender& operator=(const ReceiptSender&) = delete;

  // Hands `jobs` over, after every receipt handed over before; the servers
  // in `slow` timed out earlier in this pass and are not asked. False
  // (nothing handed over) when no thread can be had.
  [[nodiscard]] bool Send(std::vector<Job> jobs, const std::set<std::string>& slow)
      EXCLUDES(mu_);
  // The answers so far, at once; with `wait`, once every receipt handed
  // over is answered.
  Answers Take(bool wait) EXCLUDES(mu_);

 private:
  void Run() EXCLUDES(mu_);
  // Sends one receipt; `started`, when given, is its request already begun.
  bool SendOne(const Job& job, HTTPRequest* started) const;

  const std::string serial_;
  const std::string server1_;
  const std::string server2_;
  const size_t parallel_;
  const std::atomic<bool>* const stop_;  // of the scope of the thread that made it
  Heartbeat* const heartbeat_;

  Mutex mu_;
  CondVar cv_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::set<std::string> slow_ GUARDED_BY(mu_);  // handed over with the jobs
  size_t unanswered_ GUARDED_BY(mu_) = 0;       // queued or being sent
  Answers answers_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  Thread thread_;
};

class Placement {
 public:
  explicit Placement(PlacementSetup setup);
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  // The moments the flush policy looks at.
  enum class Moment {
    kDeliveryStarts,  // the fetch takes up `d`
    kReceiptNow,      // `d`'s receipt is to be sent at once
    kDownloadStarts,  // `d` is about to be downloaded
  };
  // Flushes when the policy (see DESIGN) says `moment` calls for it.
  void FlushIfDue(Moment moment, const DeliveryRecord& d);

  // A whole download (see DESIGN): grouped, its bytes are at
  // <target>TEMP/<name>, else at <target><name>.
  void Add(Arrival arrival);
  // Writes the revision and arrival of the held file `folder`+d.fname into
  // its record (deferred), for a record that lacks them. False when it
  // could not be written (said by WriteMetaFile).
  [[nodiscard]] bool StampArrival(const DeliveryRecord& d, const std::string& folder);
  // Sends the receipt of the held file `d` now, once every record written
  // before it is durable (FlushIfDue). True when a server answered 200.
  [[nodiscard]] bool SendReceiptNow(const DeliveryRecord& d);
  // Places every waiting file, commits the records, sends every receipt.
  void Flush();

  // Whole files put in place so far.
  int new_files() const { return new_files_; }

 private:
  // A whole file whose receipt waits for its record to be committed.
  struct Receipt {
    Arrival arrival;
    std::string meta;  // its record
  };
  // A whole download waiting in TEMP/ for its group's sync.
  struct Waiting {
    Receipt receipt;
    std::string partial;  // where it is: <target>TEMP/<name>
    bool recorded;        // its record's new text waits beside it for the same sync
    int64_t arrived;      // when it was whole (seconds)
  };

  bool FlushDue(Moment moment, const DeliveryRecord& d) const;
  // The record of a whole file, whose bytes are at `file` (its play length
  // `audio_seconds` when the delivery gives none, read from the file when
  // that is -1). A file without a record gets it whole, from the delivery
  // (its receipt state as the inbox gave it, `inbox_status`).
  [[nodiscard]] bool WriteArrivalRecord(const DeliveryRecord& d, const std::string& file,
                                        const std::string& meta, int64_t audio_seconds = -1,
                                        int32_t inbox_status = 0);
  // A file in place whose record was written: its receipt waits.
  void QueueReceipt(Receipt receipt);
  // A whole file took its name; the revision it replaced has left the air.
  void Placed(const Arrival& arrival);
  // A group (see DESIGN); with `to_the_end`, the last sync and receipts too.
  void Settle(bool to_the_end);
  // A group whose sync runs ahead: the group before it is settled once its
  // own sync is done, and this one's sync is started on syncer_.
  void SettleAhead();
  // Steps 2 to 4 for the files `files` once their syncs are done (`synced`,
  // by folder): the receipts of `before`, the files placed, and their
  // records committed (all deferred writes when `records` is null).
  void AfterSync(std::map<std::string, int>& synced, std::vector<Waiting> files,
                 std::vector<Receipt> before, const std::vector<std::string>* records);
  // Waits for the sync running ahead, when one is, and settles its group.
  void FinishSyncAhead();
  // What a group's step 1 syncs, by folder: each target folder of `files`
  // (its TEMP/, where they wait), and the content folder.
  std::map<std::string, std::string> SyncPaths(const std::vector<Waiting>& files) const;
  // A group's step 3, after its syncs (by target folder: 0 or the errno).
  void PlaceWaitingFiles(std::map<std::string, int>& synced, std::vector<Waiting> files);
  // Keeps the file at `path`, when there is one, open until its
  // replacement's rename is done, then has the releaser close it.
  void HoldReplaced(const std::string& path);
  // The receipts, in order: handed to sender_, else (without a thread)
  // sent here; side by side with parallel_downloads either way.
  void SendReceipts(std::vector<Receipt> receipts);
  // Applies the sender's answers so far (with `wait`, once every receipt
  // handed over is answered): each delivery confirmed is kDeliveryHeld.
  void ApplyAnswers(bool wait);

  const PlacementSetup setup_;
  MetaCache& cache_;
  std::vector<Waiting> waiting_;
  std::vector<Receipt> receipts_;  // records written, not committed yet
  std::vector<Receipt> renamed_;   // records committed, waiting for a sync
  // The group whose sync runs ahead (syncer_), and the receipts whose
  // renames that sync makes durable.
  bool syncing_ahead_ = false;
  std::vector<Waiting> syncing_;
  std::vector<Receipt> syncing_renamed_;
  SyncAhead syncer_;
  std::vector<std::unique_ptr<File>> replaced_;  // held across the renames
  int new_files_ = 0;
  ReceiptSender sender_;
  FileReleaser releaser_;  // last, so it is the first to go: the fetch waits for its closes
};

}  // namespace doz

// The placement: the fetch's whole downloads on their way into place, and
// their receipts. The fetch (inbox/fetch.cc) decides and downloads; what it
// downloaded is added here, and leaves in a flush.
//
// DESIGN
//
// A receipt tells the server it may stop offering a file, so it must never
// leave before the file and its record are durable: a crash after a
// receipt must find them on disk. Every receipt of a content file leaves
// from here (the upgrade's, which has no record, leaves from its own
// download in inbox/fetch.cc), and only once the record writer says its
// record is durable (RecordWriter::ReceiptMayLeave, checked for each).
//
// The files on their way wait in one queue, in the order added, each at
// its stage:
//
//   kWaiting     grouped: the whole file waits in TEMP/, its record's new
//                text (the revision and the arrival, WriteArrivalRecord;
//                for a new file the whole record, made from the delivery
//                now)
//                written deferred beside it
//   kRecorded    not grouped: the file is in place already (synced alone),
//                its record written deferred
//   kCommitted   its record took its name; its receipt waits for a sync
//
// A sync (of each file system the waiting files are on, and of the
// content folder's) covers the queue as it was when the sync began. Once
// it answered, for that part of the queue:
//   1. the receipts of the kCommitted files leave, in order (their renames
//      were made before the sync began); a failed sync sends none of them:
//      the next cycle confirms the held files
//   2. each kWaiting file takes its name (a failed sync or rename keeps
//      neither the file nor its record)
//   3. the records are committed (RecordWriter::Commit: no second sync,
//      the one above covered them, unless it failed); each becomes
//      kCommitted, and its receipt waits for the next sync
// Flush does the same with a sync made at once, then one more sync for the
// last renames and their receipts, then waits for every receipt's answer:
// nothing is left waiting. SendReceiptNow sends a held file's receipt again
// after a Flush and after every receipt handed over.
//
// So a stream of small files takes one sync per group, and no receipt ever
// leaves before its file's data, its record and both their names are
// durable.
//
// A group of 32 waiting files has its sync run ahead, on the "group sync"
// worker, while the next files download; the steps follow at the next
// group or flush, which waits for that sync first: at most one sync runs
// at a time. The receipts leave on the "receipts" worker (ReceiptSender,
// inbox/receipts.h) while the next files download; the placement applies
// their answers (each delivery confirmed is kDeliveryHeld) at each group
// and at the flush, which waits for the last.
//
// A file or record replaced by a rename is freed once its last name goes,
// and freeing can wait on the disk (a file system mounted to discard freed
// blocks does it there and then, for each file). The placement keeps the
// replaced one open across the rename and hands it to the "file releaser"
// worker to close, so that wait runs beside the downloads; the fetch waits
// for it at its end.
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
// mode each file is synced and renamed as it arrives.
//
// THREADS
//
// One placement per fetch, made and called by the inbox thread only
// (checked on entry). Its three workers (platform/thread.h) get copies of
// what they work on: the folders to sync (answered through a future), the
// receipts (inbox/receipts.h), the replaced files to close (theirs alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inbox/receipts.h"
#include "metadata/content_upkeep.h"
#include "metadata/record_writer.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "serverclient/http_request.h"

namespace doz {

// Where a fetch places its files and sends their receipts.
struct PlacementSetup {
  std::string serial;
  std::string server1;
  std::string server2;
  std::string dir;                     // the content directory
  RecordWriter* records = nullptr;     // the cycle's, deferring its writes
  bool group_data = false;             // whole files wait in TEMP/ for their group's sync
  size_t parallel = 1;                 // receipts started side by side (parallel_downloads)
  std::string network;                 // the account's: of every delivery placed
  RequestContext* requests = nullptr;  // the fetch's: bounds the receipts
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

class Placement {
 public:
  explicit Placement(PlacementSetup setup);
  // Waits for the receipts' answers and the replaced files' closes.
  ~Placement();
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
  // could not be written (said by the writer).
  [[nodiscard]] bool StampArrival(const DeliveryRecord& d, const std::string& folder);
  // Sends the receipt of the held file `folder`+d.fname now, once its
  // record and every record written before it are durable (FlushIfDue).
  // True when a server answered 200 (`d` is then kDeliveryHeld).
  [[nodiscard]] bool SendReceiptNow(DeliveryRecord& d, const std::string& folder);
  // Places every waiting file, commits the records, sends every receipt
  // and waits for their answers.
  void Flush();

  // Whole files put in place so far.
  int new_files() const { return new_files_; }

 private:
  enum class Stage { kWaiting, kRecorded, kCommitted };
  // A whole file on its way (see DESIGN).
  struct Item {
    Arrival arrival;
    std::string meta;  // its record
    Stage stage = Stage::kRecorded;
    bool recorded = true;  // kWaiting: its record's new text was written
    std::string partial;   // kWaiting: where it is, <target>TEMP/<name>
    int64_t arrived = 0;   // kWaiting: when it was whole (seconds)
  };
  // The sync running ahead on syncer_, and the part of the queue it covers.
  struct SyncAhead {
    std::future<std::map<std::string, int>> answer;  // by path: 0 or the errno
    size_t covers = 0;                               // items_[0, covers)
    RecordWriter::SyncMark mark;
  };

  bool FlushDue(Moment moment, const DeliveryRecord& d) const;
  size_t CountAt(Stage stage, size_t from = 0) const;
  // The record of a whole file, whose bytes are at `file` (its play length
  // `audio_seconds` when the delivery gives none, read from the file when
  // that is -1). A file without a record gets it whole, from the delivery
  // (its receipt state as the inbox gave it, `inbox_status`).
  [[nodiscard]] bool WriteArrivalRecord(const DeliveryRecord& d, const std::string& file,
                                        const std::string& meta, int64_t audio_seconds = -1,
                                        int32_t inbox_status = 0);
  // A whole file took its name; the revision it replaced has left the air.
  void Placed(const Arrival& arrival);
  // What a sync of items_[0, n) syncs, by folder: each target folder of
  // its waiting files (their TEMP/) and the content folder.
  std::map<std::string, std::string> SyncPaths(size_t n) const;
  // Starts the sync of the whole queue on syncer_ (after finishing the one
  // before).
  void SyncAheadOfNextGroup();
  // Waits for the sync running ahead, when one is, and settles its part.
  void FinishSyncAhead();
  // A sync made now, of the whole queue, and its steps; with `to_the_end`,
  // the last sync and receipts too.
  void Settle(bool to_the_end);
  // Steps 1 to 3 (see DESIGN) for items_[0, n) once their sync answered
  // (`synced`, by target folder: 0 or the errno).
  void AfterSync(std::map<std::string, int>& synced, size_t n);
  // Step 2 for one waiting file; false when it did not take its name.
  bool PlaceWaitingFile(Item& item, int synced);
  // Keeps the file at `path`, when there is one, open until its
  // replacement's rename is done; the releaser closes it then.
  void KeepReplacedOpen(const std::string& path);
  // Hands the receipts of `items` (each record durable) to the sender.
  void SendReceipts(const std::vector<Item>& items);
  // Applies the sender's answers so far (with `wait`, once every receipt
  // handed over is answered): each delivery confirmed is kDeliveryHeld.
  void ApplyAnswers(bool wait);

  const PlacementSetup setup_;
  RecordWriter& writer_;
  MetaCache& cache_;
  const OwnerThread owner_{"the placement"};
  std::vector<Item> items_;  // in the order added: kCommitted ones first
  std::optional<SyncAhead> ahead_;
  std::vector<std::unique_ptr<File>> replaced_;  // kept open across the renames
  int new_files_ = 0;
  ReceiptSender sender_;
  SerialWorker syncer_;    // "group sync"
  SerialWorker releaser_;  // "file releaser"; last, so the first to go: the fetch waits for it
};

}  // namespace doz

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
//                the arrival, WriteArrivalRecord) is written deferred;
//                grouped, the file waits whole in TEMP/; else it is in place
//                already (synced alone), and its receipt waits
//   Flush        1. the waiting files: one sync of each file system they
//                   are on makes their data and their records' temporaries
//                   durable; each file then takes its name (a failed sync
//                   or rename keeps neither the file nor its record)
//                2. the records: committed (a sync unless step 1 did it,
//                   then the renames: MetaCache::CommitWrites)
//                3. one more sync, for those renames
//                4. the receipts of the files whose records were
//                   committed, in order (side by side with
//                   parallel_downloads); each delivery confirmed is
//                   kDeliveryHeld
//   SendReceiptNow  a held file's receipt again, after the same flush
//
// When a flush is due is one policy, FlushIfDue: before a delivery whose
// name waits (it must find its file held, as one at a time would), before
// a receipt sent at once, before a long download (over 8 MiB or of unknown
// size, or once the group's first file has waited 5 seconds: the files go
// on air first), once 32 files or receipts wait, and at the fetch's end.
//
// Grouping (one sync for many files instead of one per file) is for files
// that arrive one at a time in place; with parallel_downloads or the move
// mode each file is synced and renamed as it arrives. One placement per
// fetch, on the inbox thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metadata/content_upkeep.h"
#include "metadata/meta_cache.h"

namespace doz {

// Where a fetch places its files and sends their receipts.
struct PlacementSetup {
  std::string serial;
  std::string server1;
  std::string server2;
  std::string dir;               // the content directory
  MetaCache* cache = nullptr;    // the cycle's, deferring its writes
  bool group_data = false;       // whole files wait in TEMP/ for their group's sync
  size_t parallel = 1;           // receipts started side by side (parallel_downloads)
};

// A whole download, as the fetch hands it over.
struct Arrival {
  DeliveryRecord* delivery = nullptr;
  std::string target;            // the folder it goes to (ending with '/')
  bool from_first = true;        // served by server1, else server2: its receipt goes there first
  bool in_subfolder = false;     // target is the network's sub-folder
  bool replacing = false;        // it replaces a held older revision (FetchStep::kReplace)
  std::string found_network;     // the network whose file holds the top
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
  // Places every waiting file, commits the records, sends the receipts.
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
  // The record of a whole file, whose bytes are at `file`.
  [[nodiscard]] bool WriteArrivalRecord(const DeliveryRecord& d, const std::string& file,
                                        const std::string& meta);
  // A file in place whose record was written: its receipt waits.
  void QueueReceipt(Receipt receipt);
  // A whole file took its name; the revision it replaced has left the air.
  void Placed(const Arrival& arrival);
  // Flush's step 1; true when its syncs also made every record written so
  // far durable (the content folder's file system synced without error).
  bool PlaceWaitingFiles();
  // Flush's step 4.
  void SendReceipts(std::vector<Receipt> receipts);

  const PlacementSetup setup_;
  MetaCache& cache_;
  std::vector<Waiting> waiting_;
  std::vector<Receipt> receipts_;
  int new_files_ = 0;
};

}  // namespace doz

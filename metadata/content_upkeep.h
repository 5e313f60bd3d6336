// Content upkeep: what an account cycle does to its content directory
// besides downloading. Each delivery's record is created or brought up to
// date; revoked and expired files are taken off air; a network rename moves
// the records and copies of the old name; what interrupted work left is
// swept; and the content's size is measured for the console. The records'
// format is metadata/metadata.h, the cycle's view of them
// metadata/meta_cache.h, the history of what left the air
// metadata/removal_history.h.
//
// DESIGN
//
// Several networks may share a content folder, and each revokes only its
// own copies (expiry follows each record's own kill date, below):
//
//   <dir>name            the account's when its record names the account's
//                        network; a file without a record (or whose record
//                        names no network) is the account's only when no
//                        other account uses the folder
//   <dir><network>/name  the account's in its own network's sub-directory,
//                        never in another network's
//
// A delivery of a file that another network's record holds at the top is
// recorded in the network's sub-directory. Only a record that says so takes
// a file off air: a record that cannot be read
// (MetaCache::Record::damaged) never lets its file be deleted, nor does a
// record without a kill date; a warning names each such record, and the
// next delivery of the file writes it again (RecordDelivery). Every file
// deleted here is entered in the history of removed files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "metadata/delivery_record.h"
#include "metadata/meta_cache.h"
#include "metadata/metadata.h"
#include "metadata/record_writer.h"
#include "store/store.h"

namespace doz {

// The values of DeliveryRecord::status after the fetch.
inline constexpr int32_t kDeliveryHeld = 1;     // held, and its receipt is with the server
inline constexpr int32_t kDeliveryMissing = 3;  // still to download
// True when the status an inbox gave says the server has the receipt.
constexpr bool ReceiptOnServer(int32_t status) {
  return status == kDeliveryHeld || status == kDeliveryMissing;
}

// ---- Create or update -------------------------------------------------------

// Creates or updates the record of an ordinary delivery for the account: a
// later kill date and an earlier due date are taken (a delivery without a
// due date keeps the stored one); the network's title, ISCI code and play
// length follow the delivery when it gives them. A held file whose record
// has no play length gets one from its audio header, once. A higher
// revision changes nothing here: the held file and its record stay until
// the fetch has the new revision whole and puts it in their place. When the
// file at the top of the content directory belongs to another network, the
// record goes to the account network's sub-directory. A record that cannot
// be read is not merged with: the delivery writes a fresh one in its place.
void RecordDelivery(const DeliveryRecord& delivery, const AccountRecord& account,
                    MetaCache* cache = nullptr);
// The same for an account of `network` whose content directory is `dir`
// (ContentDir), through the cycle's record writer: what a pass over an
// inbox's deliveries calls for each. With `fetch_follows` (the cycle's
// fetch takes up the deliveries next) and the writer deferring, the fresh
// record of a file not held is not made here: the fetch writes it whole
// from the delivery with the file's arrival, and calls this again (without
// `fetch_follows`) for a delivery it did not place, so a large inbox of
// new files keeps no record text in memory.
void RecordDelivery(const DeliveryRecord& delivery, const std::string& dir,
                    const std::string& network, RecordWriter& writer, bool fetch_follows = false);

// ---- Off air ------------------------------------------------------------------

// A record's kill date: the value of its "killdate=" line when that is a
// whole line of decimal digits (seconds since 1970); none when the line is
// missing, empty, not a number, or cut off by the end of the text.
[[nodiscard]] std::optional<int64_t> KillDateOf(const MetaCache::Record& record);

// True when an account other than `account` (by serial) has the same
// content directory (ContentDir: its contentpath ending with '/'). Reads
// the account list under the account lock.
bool ContentDirSharedWithOthers(const AccountRecord& account);

// Deletes the account's copies of the files the revocations name (exact
// name), each with its record: at the top of its content directory and in
// its network's sub-directory, by the rules above. A file at the top that
// is kept for want of a record that names the network says so in a
// warning (the file and the network that asked).
void DeleteRevokedFiles(const AccountRecord& account, const CFileList& revocations,
                        MetaCache* cache = nullptr);

// Deletes every copy in the account's content directory whose record's
// kill date is more than one day past, each with its record and the usual
// line: at the top and in every network's sub-directory, whoever's network
// the record names (a network no account uses any more included), since
// the kill date is the record's own. A record that cannot be read, or
// gives no kill date, keeps its file (the warning above, for the folders
// that are the account's).
void PurgeExpiredFiles(const AccountRecord& account, MetaCache* cache = nullptr);

// ---- Network rename, leftovers, size ---------------------------------------

// Moves the account's records from network `old_name` to `new_name` in the
// content directory `dir`: each record naming the old network is rewritten
// to the new name, and the old network's sub-directory copies (and their
// records) move to the new network's sub-directory, unless a copy is there
// already. So nothing held is fetched again after a rename.
void MoveNetworkReferences(const std::string& dir, const std::string& old_name,
                           const std::string& new_name);

// Removes what interrupted work left in the content directory `dir` and
// its network sub-directories: partial downloads (TEMP/) and record saves
// under way (META/<name>.tmp<digits>). A partial download tagged to be
// resumed (ContentFolder::kResumeTag) stays. Run when the inbox thread
// starts, before any download.
void RemoveLeftovers(const std::string& dir);

// Bytes of content held in the directory `dir` and its network
// sub-directories (ContentDirs): the sizes of the content files, without
// records and partial downloads. Measured again only when the content may
// have changed: when the caller says it changed it, when the change time
// of the directory or of one of its network sub-directories moved (a file
// placed, renamed or deleted there), or when the last measure is older
// than five minutes (a file rewritten in place changes no directory). A
// directory changed within a second of a measure is measured again next
// time, since its change time may not have moved for a change made just
// after.
class PayloadGauge {
 public:
  int64_t Measure(const std::string& dir, bool changed_it);

 private:
  struct Measured {
    std::vector<std::pair<std::string, int64_t>> stamps;  // each directory's change time
    int64_t bytes = 0;
    int64_t at_ms = 0;  // monotonic
    bool racy = false;
  };
  Mutex mu_;
  std::unordered_map<std::string, Measured> by_dir_ GUARDED_BY(mu_);
};

}  // namespace doz

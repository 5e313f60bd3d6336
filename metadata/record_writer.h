// The record writer: every write of a .meta record an account cycle makes,
// and the rule the receipts depend on. The records' format is
// metadata/metadata.h; what the cycle read of them, and what the writer
// tells it it wrote, is the record cache (metadata/meta_cache.h).
//
// DURABILITY
//
// A receipt tells the server it may stop offering a file, so a crash after
// the receipt must find the file's record on disk. A record is durable once
//   1. its new text is in a temporary beside it, made durable by a sync;
//   2. that temporary has taken the record's name (Commit);
//   3. a sync that began after that rename made the rename durable.
// Durable(path) says whether that holds for the cycle's last write of
// `path` (a record the cycle did not write is durable as the disk holds
// it). Every receipt passes ReceiptMayLeave first (inbox/placement.cc):
// with the checks of platform/thread.h on (debug builds, the tests), a
// receipt whose record is not durable stops the program; without them it
// is kept back, and the next cycle confirms the file.
//
// The writer counts the syncs of the file systems the records live on:
// BeginSync before one starts (on any thread: MakeGroupDurable), EndSync
// with its result once it answered. A sync that succeeded covers every
// temporary written and every rename made before it began.
//
// WRITES
//
//   Write           a record's new text, by WriteMetaFile's rules. While
//                   deferring (the inbox step, the fetch): into a temporary
//                   beside it, not synced, the record on disk unchanged
//                   until Commit (the cache answers with the new text at
//                   once). Else at once: synced and renamed (its rename
//                   still waits for a sync to be durable).
//   Drop            takes back a write not committed yet: the record is as
//                   it was.
//   Commit          makes the temporaries durable (one sync, unless a sync
//                   since covered them) and renames each into place; a
//                   write that cannot be committed is logged, its temporary
//                   removed, and its path returned.
//
// A reader or a crash finds either the old record or the whole new one.
// One writer per cycle, on the inbox thread only (checked, as the cache).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "metadata/meta_cache.h"
#include "metadata/metadata.h"
#include "platform/thread.h"

namespace doz {

// Makes everything written to the file system that holds `path` durable
// (0, or the errno): the one call the records and the placement's groups
// make for it.
[[nodiscard]] int MakeGroupDurable(const std::string& path);

class RecordWriter {
 public:
  explicit RecordWriter(MetaCache& cache);
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // The cache the writer tells of each write, and reads old records from.
  MetaCache& cache() { return cache_; }

  // While on, Write defers its writes (see WRITES).
  void Defer(bool on);
  bool deferring() const { return defer_; }

  // Rewrites the record at `path` with `values`, taking the values not
  // given from the existing record. When no record exists, the required
  // values must be given (else logs "Missing a field when writing metadata
  // file '%s'." and writes nothing). False (after a level 3 line for a
  // failed write) when nothing was written.
  [[nodiscard]] bool Write(const std::string& path, const MetaRecord& values);
  // Takes back the deferred write of `path`.
  void Drop(const std::string& path);
  // Commits the deferred writes of `paths` (the others wait), with a sync
  // of the file system that holds `dir` first unless one covered them. The
  // paths that could not be committed.
  [[nodiscard]] std::vector<std::string> Commit(const std::string& dir,
                                                const std::vector<std::string>& paths);
  // The same for every deferred write.
  [[nodiscard]] std::vector<std::string> CommitAll(const std::string& dir);
  // Deferred writes not committed yet.
  bool HasUncommitted() const { return !pending_.empty(); }

  // A sync about to begin, and what it covers.
  struct SyncMark {
    uint64_t covers_before = 0;  // the writes and renames stamped before it
  };
  SyncMark BeginSync();
  // The sync `mark` answered; `ok` when it made everything durable.
  void EndSync(SyncMark mark, bool ok);
  // Begins, makes the group of `path` durable (MakeGroupDurable) and ends
  // a sync: 0, or its errno.
  [[nodiscard]] int SyncNow(const std::string& path);

  // True when the record at `path` is durable (see DURABILITY).
  bool Durable(const std::string& path) const;
  // The check every receipt passes: Durable(path), enforced as DURABILITY
  // says.
  [[nodiscard]] bool ReceiptMayLeave(const std::string& path) const;

 private:
  // A deferred write: its temporary, and the syncs begun before it.
  struct Pending {
    std::string tmp;
    uint64_t stamp = 0;
  };
  bool Covered(uint64_t stamp) const { return stamp < durable_before_; }
  // Writes `text` over `path`: deferred or at once.
  [[nodiscard]] int Put(const std::string& path, const std::string& text);
  // Renames the temporaries of `paths` (taken out of pending_) into place.
  std::vector<std::string> Rename(const std::string& dir, std::map<std::string, Pending> paths);

  MetaCache& cache_;
  const OwnerThread owner_{"the record writer"};
  bool defer_ = false;
  std::map<std::string, Pending> pending_;   // path -> its written temporary
  std::map<std::string, uint64_t> renamed_;  // renamed, not durable yet -> its stamp
  uint64_t syncs_begun_ = 0;
  uint64_t durable_before_ = 0;  // a stamp below it is covered by a sync that succeeded
};

// Rewrites the record at `meta_path` at once (RecordWriter::Write, not
// deferred), through `cache` when given.
[[nodiscard]] bool WriteMetaFile(const std::string& meta_path, const MetaRecord& values,
                                 MetaCache* cache = nullptr);

}  // namespace doz

// The record writer: deferred writes, their commit, and the
// count of syncs that says when a record is durable.
#include "metadata/record_writer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "eventlog/eventlog.h"
#include "metadata/content_changes.h"
#include "platform/env.h"

namespace doz {
namespace {

// Logs a failed write at the error level: ELOOP gets its own line about a refused symbolic link,
// and every other errno is logged with the prefix DiskFullPrefix gives it.
void LogWriteFailure(const std::string& path, int rc) {
  if (rc == ELOOP) {
    AppendToLogFormatted(kLogError,
                         "Refused to write metadata file '%s': a symbolic link stands on its path "
                         "that the service does not follow (not root's, or in a folder others "
                         "can change) (%d).",
                         path.c_str(), rc);
    return;
  }
  AppendToLogFormatted(kLogError, "%sFailed to write metadata file '%s' (%d).",
                       DiskFullPrefix(rc), path.c_str(), rc);
}

}  // namespace

int MakeGroupDurable(const std::string& path) { return env().SyncFileSystem(path); }

RecordWriter::RecordWriter(MetaCache& cache) : cache_(cache) {}

void RecordWriter::Defer(bool on) {
  owner_.AssertOnOwnerThread();
  defer_ = on;
}

bool RecordWriter::Write(const std::string& path, const MetaRecord& values) {
  owner_.AssertOnOwnerThread();
  const MetaCache::Record& old = cache_.Find(path);  // read first: the open answers the stat too
  const bool exists = cache_.Exists(path);
  // The old record is passed only when one exists, so a new record gets none of its values from
  // the cache and must be given every required key.
  const std::optional<std::string> text = RecordText(values, exists ? &old : nullptr);
  if (!text) {
    AppendToLogFormatted(kLogTrace, "Missing a field when writing metadata file '%s'.",
                         path.c_str());
    return false;
  }
  // Held in scope over Put and the cache update that follows it.
  const ContentChange change(path);
  if (const int rc = Put(path, *text); rc != 0) {
    // After a failed write the cache keeps no text for this path.
    cache_.Forget(path);
    LogWriteFailure(path, rc);
    return false;
  }
  cache_.Wrote(path, *text);
  return true;
}

int RecordWriter::Put(const std::string& path, const std::string& text) {
  // Written at once, the rename is stamped with the syncs begun so far. With syncs_begun_ at 3, it
  // is durable only after a sync that began later succeeds: BeginSync gives that sync 4, and
  // EndSync raises durable_before_ to 4, which is above 3.
  if (!defer_) {
    const int rc = WriteFileAtomic(path, text);
    if (rc == 0) renamed_[path] = syncs_begun_;
    return rc;
  }
  std::string tmp;
  if (const int rc = WriteTempFile(path, text, &tmp); rc != 0) return rc;
  // A second deferred write of the same path replaces the earlier temporary and its stamp.
  Pending& p = pending_[path];
  // The earlier write's temporary is not left behind.
  if (!p.tmp.empty()) (void)env().Unlink(p.tmp);  // best effort: the leftover sweeps know its name
  p = Pending{std::move(tmp), syncs_begun_};
  return 0;
}

void RecordWriter::Drop(const std::string& path) {
  owner_.AssertOnOwnerThread();
  const auto it = pending_.find(path);
  if (it == pending_.end()) return;
  (void)env().Unlink(it->second.tmp);  // a temporary left is swept at the next start
  pending_.erase(it);
  cache_.Forget(path);  // the record is as the disk holds it
}

std::vector<std::string> RecordWriter::Commit(const std::string& dir,
                                              const std::vector<std::string>& paths) {
  owner_.AssertOnOwnerThread();
  std::map<std::string, Pending> chosen;
  for (const std::string& path : paths) {
    // Only paths that are still pending are taken; a path given but not pending is skipped, and
    // the pending writes not named stay pending.
    if (auto node = pending_.extract(path)) chosen.insert(std::move(node));
  }
  return Rename(dir, std::move(chosen));
}

std::vector<std::string> RecordWriter::CommitAll(const std::string& dir) {
  owner_.AssertOnOwnerThread();
  // pending_ is left empty even for writes whose rename then fails.
  return Rename(dir, std::exchange(pending_, {}));
}

std::vector<std::string> RecordWriter::Rename(const std::string& dir,
                                              std::map<std::string, Pending> paths) {
  std::vector<std::string> failed;
  if (paths.empty()) return failed;
  // 1. The temporaries durable: a sync, unless one covered them all.
  const bool covered = std::all_of(paths.begin(), paths.end(),
                                   [this](const auto& p) { return Covered(p.second.stamp); });
  // Example: temporaries stamped 2 are covered once a successful sync marked 3 has set
  // durable_before_ to 3; then no new sync is made.
  const int synced = covered ? 0 : SyncNow(dir);
  // 2. Each takes its record's name; the renames wait for the next sync.
  for (const auto& [path, pending] : paths) {
    const ContentChange change(path);
    // When the sync failed, no rename is tried, and every path fails with the sync's errno.
    const int rc = synced != 0 ? synced : env().Rename(pending.tmp, path);
    if (rc == 0) {
      // The sync in step 1 began before this rename, so it cannot cover it. After SyncNow both
      // syncs_begun_ and durable_before_ are 5, and Covered(5) stays false until a later sync
      // succeeds.
      renamed_[path] = syncs_begun_;
      continue;
    }
    (void)env().Unlink(pending.tmp);  // a temporary left is swept at the next start
    cache_.Forget(path);
    failed.push_back(path);
    LogWriteFailure(path, rc);
  }
  return failed;
}

RecordWriter::SyncMark RecordWriter::BeginSync() {
  owner_.AssertOnOwnerThread();
  // The pre-increment makes the mark cover exactly the stamps below the new count.
  return SyncMark{++syncs_begun_};
}

void RecordWriter::EndSync(SyncMark mark, bool ok) {
  owner_.AssertOnOwnerThread();
  // A failed sync changes nothing. durable_before_ only rises, so a sync that answers after a
  // later one cannot lower it.
  if (!ok || mark.covers_before <= durable_before_) return;
  durable_before_ = mark.covers_before;
  // Renames that are now covered need no more tracking.
  std::erase_if(renamed_, [this](const auto& r) { return Covered(r.second); });
}

int RecordWriter::SyncNow(const std::string& path) {
  const SyncMark mark = BeginSync();
  const int rc = MakeGroupDurable(path);
  EndSync(mark, rc == 0);
  return rc;
}

bool RecordWriter::Durable(const std::string& path) const {
  owner_.AssertOnOwnerThread();
  // A write still deferred is never durable; a path absent from renamed_ counts as durable as the
  // disk holds it.
  if (pending_.count(path) != 0) return false;
  const auto it = renamed_.find(path);
  return it == renamed_.end() || Covered(it->second);
}

bool RecordWriter::ReceiptMayLeave(const std::string& path) const {
  if (Durable(path)) return true;
  if (ThreadChecksOn()) {
    ContractBroken("a receipt was about to leave before its record was durable");
  }
  AppendToLogFormatted(kLogError,
                       "The receipt of '%s' is kept back: its record is not durable yet. The next "
                       "cycle confirms the file.",
                       path.c_str());
  return false;
}

// The writer is new, so it does not defer. Without a cache it writes through a local one that ends
// with the call.
bool WriteMetaFile(const std::string& meta_path, const MetaRecord& values, MetaCache* cache) {
  MetaCache local;
  RecordWriter writer(cache != nullptr ? *cache : local);
  return writer.Write(meta_path, values);
}

}  // namespace doz

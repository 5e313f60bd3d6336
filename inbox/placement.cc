// The placement: whole downloads into place, records durable, then receipts.
#include "inbox/placement.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/partial_download.h"
#include "metadata/audio_length.h"
#include "metadata/content_changes.h"
#include "metadata/removal_history.h"

namespace doz {
namespace {

constexpr int64_t kMiB = 1'048'576;
// Receipts wait until the records of their files are durable; this many
// whole files share one commit of their records.
constexpr size_t kReceiptBatch = 32;
// A whole file waits for its group's sync only while that is short: the
// group is placed before a download larger than this (or of unknown size)
// starts, and before any download once its first file has waited this long.
constexpr int64_t kGroupFileBytes = 8 * kMiB;
constexpr int64_t kGroupWaitSeconds = 5;

// Syncs each path's file system: by path, 0 or the errno.
std::map<std::string, int> SyncEach(const std::vector<std::string>& paths) {
  std::map<std::string, int> answer;
  for (const std::string& path : paths) answer[path] = MakeGroupDurable(path);
  return answer;
}

}  // namespace

Placement::Placement(PlacementSetup setup)
    : setup_(std::move(setup)),
      writer_(*setup_.records),
      cache_(writer_.cache()),
      sender_(setup_.serial, setup_.server1, setup_.server2, setup_.parallel, setup_.requests),
      syncer_("group sync"),
      releaser_("file releaser") {}

Placement::~Placement() = default;

size_t Placement::CountAt(Stage stage, size_t from) const {
  return static_cast<size_t>(std::count_if(items_.begin() + static_cast<ptrdiff_t>(from),
                                           items_.end(),
                                           [stage](const Item& i) { return i.stage == stage; }));
}

bool Placement::FlushDue(Moment moment, const DeliveryRecord& d) const {
  const bool committed = CountAt(Stage::kCommitted) > 0;
  switch (moment) {
    case Moment::kDeliveryStarts:
      // A file of the same name still waiting takes its place first: the
      // delivery then finds it held, as one at a time would.
      return std::any_of(items_.begin(), items_.end(), [&d](const Item& i) {
        return i.stage == Stage::kWaiting && i.arrival.delivery->fname == d.fname;
      });
    case Moment::kReceiptNow:
      // A record written in this fetch is durable before any receipt, and
      // the receipts before it leave first.
      return writer_.HasUncommitted() || committed || ahead_.has_value();
    case Moment::kDownloadStarts: {
      // The files waiting for their group go on air, and the receipts
      // waiting for a sync leave, before a long download.
      if (d.size <= 0 || d.size > kGroupFileBytes) {
        return CountAt(Stage::kWaiting) > 0 || committed || ahead_.has_value();
      }
      const auto first = std::find_if(items_.begin(), items_.end(),
                                      [](const Item& i) { return i.stage == Stage::kWaiting; });
      return first != items_.end() && CurrentTime() - first->arrived >= kGroupWaitSeconds;
    }
  }
  return false;
}

void Placement::FlushIfDue(Moment moment, const DeliveryRecord& d) {
  owner_.AssertOnOwnerThread();
  if (FlushDue(moment, d)) Flush();
}

bool Placement::WriteArrivalRecord(const DeliveryRecord& d, const std::string& file,
                                   const std::string& meta, int64_t audio_seconds,
                                   int32_t inbox_status) {
  MetaRecord stamp;
  // A new file's record is made whole here, once, from the delivery: the
  // inbox step leaves it to the arrival, so no text waits for it in memory.
  const MetaCache::Record& old = cache_.Find(meta);
  const bool fresh = !old.exists() || old.damaged();
  if (fresh) {
    stamp.filename = d.fname;
    stamp.isci = d.isci;
    stamp.duedate = std::to_string(d.due);
    stamp.killdate = std::to_string(d.kill);
    stamp.status = std::to_string(inbox_status);
    stamp.network = setup_.network;
    stamp.title = d.title;
  }
  stamp.downloaded = std::to_string(CurrentTime());
  stamp.revision = std::to_string(d.revision);
  // What the network says of this revision; the play length, when it gave
  // none, from the audio header, found once now (as the bytes arrived, or
  // in the file) rather than by every listing.
  if (!d.title.empty()) stamp.title = d.title;
  if (!d.isci.empty()) stamp.isci = d.isci;
  if (d.secs > 0) {
    stamp.secs = MetaSecondsText(d.secs);
  } else {
    stamp.secs = std::to_string(audio_seconds >= 0 ? audio_seconds : EstimateAudioSeconds(file));
  }
  if (!writer_.Write(meta, stamp)) return false;
  if (fresh) AppendToLogFormatted(kLogTrace, "Metafile '%s' created.", meta.c_str());
  return true;
}

bool Placement::StampArrival(const DeliveryRecord& d, const std::string& folder) {
  owner_.AssertOnOwnerThread();
  return WriteArrivalRecord(d, folder + d.fname, MetaFilePath(folder, d.fname));
}

bool Placement::SendReceiptNow(DeliveryRecord& d, const std::string& folder) {
  owner_.AssertOnOwnerThread();
  FlushIfDue(Moment::kReceiptNow, d);
  ApplyAnswers(true);  // the receipts handed over before it are answered first
  // A record the inbox step wrote took its name before this fetch's syncs:
  // that rename is made durable first.
  const std::string meta = MetaFilePath(folder, d.fname);
  // Kept back when that fails: the next cycle confirms the file.
  if (!writer_.Durable(meta) && writer_.SyncNow(setup_.dir) != 0) return false;
  if (!writer_.ReceiptMayLeave(meta)) return false;
  ReceiptJob job;
  job.delivery = &d;
  job.id = d.id;
  sender_.Send({std::move(job)});
  bool confirmed = false;
  for (const ReceiptOutcome& a : sender_.Take(true)) {
    if (a.confirmed) a.delivery->status = kDeliveryHeld;
    if (a.delivery == &d) confirmed = a.confirmed;
  }
  return confirmed;
}

void Placement::Add(Arrival arrival) {
  owner_.AssertOnOwnerThread();
  const DeliveryRecord& d = *arrival.delivery;
  Item item;
  item.meta = MetaFilePath(arrival.target, d.fname);
  item.arrival = std::move(arrival);
  const std::string& target = item.arrival.target;
  if (setup_.group_data) {
    // Its record is written now, while the file waits, so that the group's
    // one sync makes both durable.
    item.stage = Stage::kWaiting;
    item.partial = ContentFolder(target).PartialFile(d.fname);
    item.recorded = WriteArrivalRecord(d, item.partial, item.meta, item.arrival.audio_seconds,
                                       item.arrival.inbox_status);
    item.arrived = CurrentTime();
    items_.push_back(std::move(item));
  } else {
    Placed(item.arrival);
    // A record that could not be written leaves the receipt unsent, so the
    // next cycle sets things right.
    if (!WriteArrivalRecord(d, target + d.fname, item.meta, -1, item.arrival.inbox_status)) {
      return;
    }
    if (item.arrival.replacing) {
      AppendToLogFormatted(kLogTrace, "Replaced file '%s%s' with revision %d.", target.c_str(),
                           d.fname.c_str(), d.revision);
    }
    item.stage = Stage::kRecorded;
    items_.push_back(std::move(item));
  }
  if (CountAt(Stage::kWaiting, ahead_ ? ahead_->covers : 0) >= kReceiptBatch) {
    SyncAheadOfNextGroup();
  } else if (CountAt(Stage::kRecorded) >= kReceiptBatch) {
    Settle(false);
  }
}

void Placement::Placed(const Arrival& arrival) {
  ++new_files_;
  if (!arrival.replacing) return;
  const DeliveryRecord& d = *arrival.delivery;
  Removals().Record(RemovedFile{CurrentTime(), setup_.serial, setup_.network,
                                arrival.target.substr(setup_.dir.size()) + d.fname,
                                RemovalReason::kReplaced});
}

bool Placement::PlaceWaitingFile(Item& item, int synced) {
  const Arrival& a = item.arrival;
  const DeliveryRecord& d = *a.delivery;
  const std::string final_path = a.target + d.fname;
  cache_.Forget(final_path);
  if (synced != 0) {
    (void)env().Unlink(item.partial);  // a partial file left is swept at the next start
    if (item.recorded) writer_.Drop(item.meta);
    AppendToLogFormatted(kLogError, "%sDownload of %s failed writing '%s' (%d). Nothing kept.",
                         DiskFullPrefix(synced), d.fname.c_str(), item.partial.c_str(), synced);
    HttpResult failed;
    failed.disk_error = synced;
    Activity().Problem(setup_.serial, d.fname, d.fname + ": " + FailureInWords("", failed),
                       CauseOf("", failed));
    return false;
  }
  if (a.replacing) KeepReplacedOpen(final_path);
  const ContentChange change(final_path);
  if (const int rc = env().Rename(item.partial, final_path); rc != 0) {
    (void)env().Unlink(item.partial);  // a partial file left is swept at the next start
    if (item.recorded) writer_.Drop(item.meta);
    LogNotRenamed(d.fname, rc);
    return false;
  }
  Placed(a);
  if (item.recorded && a.replacing) {
    AppendToLogFormatted(kLogTrace, "Replaced file '%s%s' with revision %d.", a.target.c_str(),
                         d.fname.c_str(), d.revision);
  }
  return item.recorded;
}

void Placement::KeepReplacedOpen(const std::string& path) {
  std::unique_ptr<File> file;
  // Nothing there (or nothing this may open) is freed by no rename.
  if (env().OpenFile(path, OpenMode::kRead, &file) == 0) replaced_.push_back(std::move(file));
}

void Placement::Flush() {
  owner_.AssertOnOwnerThread();
  Settle(true);
  ApplyAnswers(true);
}

std::map<std::string, std::string> Placement::SyncPaths(size_t n) const {
  std::map<std::string, std::string> paths;
  for (size_t i = 0; i < n; ++i) {
    if (items_[i].stage != Stage::kWaiting) continue;
    const std::string& target = items_[i].arrival.target;
    if (paths.count(target) == 0) paths[target] = ContentFolder(target).PartialDir();
  }
  if (paths.count(setup_.dir) == 0) paths[setup_.dir] = setup_.dir;
  return paths;
}

void Placement::SyncAheadOfNextGroup() {
  FinishSyncAhead();
  // The sync of the waiting files, their records' temporaries and the
  // renames made so far, while the next group downloads. Without a thread
  // for it, it runs here; its steps follow at the next group either way.
  SyncAhead ahead;
  ahead.covers = items_.size();
  ahead.mark = writer_.BeginSync();
  std::vector<std::string> paths;
  for (auto& [folder, path] : SyncPaths(ahead.covers)) paths.push_back(std::move(path));
  ahead.answer = syncer_.Ask([paths = std::move(paths)] { return SyncEach(paths); });
  ahead_ = std::move(ahead);
}

void Placement::FinishSyncAhead() {
  if (!ahead_) return;
  SyncAhead ahead = std::move(*ahead_);
  ahead_.reset();
  const std::map<std::string, int> by_path = ahead.answer.get();
  // The answers by target folder, as Settle keeps them.
  std::map<std::string, int> synced;
  bool all_synced = true;
  for (const auto& [folder, path] : SyncPaths(ahead.covers)) {
    const auto it = by_path.find(path);
    synced[folder] = it != by_path.end() ? it->second : EIO;
    all_synced = all_synced && synced[folder] == 0;
  }
  writer_.EndSync(ahead.mark, all_synced);
  AfterSync(synced, ahead.covers);
}

void Placement::Settle(bool to_the_end) {
  FinishSyncAhead();
  ApplyAnswers(false);
  if (items_.empty() && !writer_.HasUncommitted()) return;
  // A sync of each file system: each waiting file's, and the content
  // folder's (the records).
  std::map<std::string, int> synced;  // by folder
  const RecordWriter::SyncMark mark = writer_.BeginSync();
  bool all_synced = true;
  for (const auto& [folder, path] : SyncPaths(items_.size())) {
    synced[folder] = MakeGroupDurable(path);
    all_synced = all_synced && synced[folder] == 0;
  }
  writer_.EndSync(mark, all_synced);
  AfterSync(synced, items_.size());
  // The deferred writes no file waits for (a held file's arrival) go with
  // them; a record that cannot be committed is logged and written next cycle.
  (void)writer_.CommitAll(setup_.dir);
  if (!to_the_end || items_.empty()) return;
  // The last renames made durable, and their receipts.
  if (writer_.SyncNow(setup_.dir) == 0) SendReceipts(items_);
  items_.clear();
}

void Placement::AfterSync(std::map<std::string, int>& synced, size_t n) {
  std::vector<Item> settled(std::make_move_iterator(items_.begin()),
                            std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(n)));
  items_.erase(items_.begin(), items_.begin() + static_cast<ptrdiff_t>(n));
  // 1. The receipts of the records committed before the sync began. Not
  // durable (a sync failed): no receipt; the next cycle confirms the held
  // files.
  const auto committed = std::stable_partition(
      settled.begin(), settled.end(), [](const Item& i) { return i.stage == Stage::kCommitted; });
  const bool all_synced =
      std::all_of(synced.begin(), synced.end(), [](const auto& s) { return s.second == 0; });
  if (all_synced) SendReceipts({settled.begin(), committed});
  // 2. The waiting files take their names.
  std::vector<Item> next;  // files whose records are committed below
  for (auto it = committed; it != settled.end(); ++it) {
    if (it->stage == Stage::kRecorded || PlaceWaitingFile(*it, synced[it->arrival.target])) {
      next.push_back(std::move(*it));
    }
  }
  // 3. The records take their names; their receipts wait for the next sync.
  std::vector<std::string> metas;
  for (const Item& item : next) {
    KeepReplacedOpen(item.meta);
    metas.push_back(item.meta);
  }
  const std::vector<std::string> failed = writer_.Commit(setup_.dir, metas);
  // A record that could not be committed keeps its file's receipt back, so
  // the next cycle sets things right.
  std::erase_if(next, [&failed](const Item& i) {
    return std::find(failed.begin(), failed.end(), i.meta) != failed.end();
  });
  for (Item& item : next) item.stage = Stage::kCommitted;
  items_.insert(items_.begin(), std::make_move_iterator(next.begin()),
                std::make_move_iterator(next.end()));
  if (replaced_.empty()) return;
  releaser_.Post(
      [files = std::make_shared<std::vector<std::unique_ptr<File>>>(std::exchange(replaced_, {}))] {
        // Read-only descriptors: closing them reports nothing worth knowing. A
        // replaced file is freed here.
        for (const std::unique_ptr<File>& f : *files) (void)f->Close();
      });
}

void Placement::SendReceipts(const std::vector<Item>& items) {
  std::vector<ReceiptJob> jobs;
  for (const Item& item : items) {
    if (!writer_.ReceiptMayLeave(item.meta)) continue;
    const Arrival& a = item.arrival;
    const DeliveryRecord& d = *a.delivery;
    ReceiptJob job;
    job.delivery = a.delivery;
    job.id = d.id;
    job.from_first = a.from_first;
    job.was_held = d.status == kDeliveryHeld;
    job.tell_subfolder = a.in_subfolder && !a.replacing;
    if (job.tell_subfolder) {
      job.fname = d.fname;
      job.network = setup_.network;
      job.found_network = a.found_network;
    }
    jobs.push_back(std::move(job));
  }
  sender_.Send(std::move(jobs));
}

void Placement::ApplyAnswers(bool wait) {
  for (const ReceiptOutcome& a : sender_.Take(wait)) {
    if (a.confirmed) a.delivery->status = kDeliveryHeld;
  }
}

}  // namespace doz

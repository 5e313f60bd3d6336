// The placement: whole downloads into place, records durable, then receipts.
#include "inbox/placement.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/activity.h"
#include "inbox/partial_download.h"
#include "metadata/audio_length.h"
#include "metadata/content_changes.h"
#include "metadata/removal_history.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"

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

}  // namespace

FileReleaser::~FileReleaser() {
  {
    MutexLock lock(mu_);
    ending_ = true;
    cv_.NotifyAll();
  }
  thread_.Join();
}

void FileReleaser::Release(std::vector<std::unique_ptr<File>> files) {
  if (files.empty()) return;
  {
    MutexLock lock(mu_);
    for (auto& f : files) queue_.push_back(std::move(f));
    cv_.NotifyAll();
  }
  if (thread_.joinable()) return;
  try {
    thread_ = StartThread("file releaser", [this] { Run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the files are closed here, as without one.
    std::vector<std::unique_ptr<File>> now;
    {
      MutexLock lock(mu_);
      now.swap(queue_);
    }
    for (auto& f : now) (void)f->Close();
  }
}

void FileReleaser::Run() {
  std::vector<std::unique_ptr<File>> files;
  for (;;) {
    {
      MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      files.swap(queue_);
    }
    // Read-only descriptors: closing them reports nothing worth knowing. A
    // replaced file is freed here.
    for (auto& f : files) (void)f->Close();
    files.clear();
  }
}

SyncAhead::~SyncAhead() {
  {
    MutexLock lock(mu_);
    ending_ = true;
    cv_.NotifyAll();
  }
  thread_.Join();
}

bool SyncAhead::Start(std::vector<std::string> folders) {
  if (folders.empty()) return false;  // nothing the thread would answer
  {
    MutexLock lock(mu_);
    asked_ = std::move(folders);
    answer_.clear();
    started_ = true;
    cv_.NotifyAll();
  }
  if (thread_.joinable()) return true;
  try {
    thread_ = StartThread("group sync", [this] { Run(); });
    return true;
  } catch (const std::system_error&) {
    MutexLock lock(mu_);
    started_ = false;
    return false;
  }
}

std::map<std::string, int> SyncAhead::Wait() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return !started_; });
  return std::move(answer_);
}

void SyncAhead::Run() {
  for (;;) {
    std::vector<std::string> folders;
    {
      MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return ending_ || !asked_.empty(); });
      if (asked_.empty()) return;
      folders.swap(asked_);
    }
    std::map<std::string, int> answer;
    for (const std::string& folder : folders) answer[folder] = env().SyncFileSystem(folder);
    MutexLock lock(mu_);
    answer_ = std::move(answer);
    started_ = false;
    cv_.NotifyAll();
  }
}

namespace {

const std::atomic<bool>* ScopeStop() {
  const RequestScope* scope = RequestScope::Current();
  return scope != nullptr ? scope->stop() : nullptr;
}

Heartbeat* ScopeHeartbeat() {
  const RequestScope* scope = RequestScope::Current();
  return scope != nullptr ? scope->heartbeat() : nullptr;
}

}  // namespace

ReceiptSender::ReceiptSender(std::string serial, std::string server1, std::string server2,
                             size_t parallel)
    : serial_(std::move(serial)),
      server1_(std::move(server1)),
      server2_(std::move(server2)),
      parallel_(std::max<size_t>(parallel, 1)),
      stop_(ScopeStop()),
      heartbeat_(ScopeHeartbeat()) {}

ReceiptSender::~ReceiptSender() {
  {
    MutexLock lock(mu_);
    ending_ = true;
    cv_.NotifyAll();
  }
  thread_.Join();
}

bool ReceiptSender::Send(std::vector<Job> jobs, const std::set<std::string>& slow) {
  if (jobs.empty()) return true;
  if (!thread_.joinable()) {
    try {
      thread_ = StartThread("receipts", [this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  MutexLock lock(mu_);
  slow_.insert(slow.begin(), slow.end());
  unanswered_ += jobs.size();
  for (Job& job : jobs) queue_.push_back(std::move(job));
  cv_.NotifyAll();
  return true;
}

ReceiptSender::Answers ReceiptSender::Take(bool wait) {
  MutexLock lock(mu_);
  if (wait) cv_.Wait(mu_, [this]() REQUIRES(mu_) { return unanswered_ == 0; });
  return std::exchange(answers_, Answers{});
}

void ReceiptSender::Run() {
  // The requests of this thread, bounded as those of the thread that made
  // the sender; the servers that timed out there are not asked here either.
  RequestScope scope(stop_, heartbeat_);
  for (;;) {
    std::vector<Job> jobs;  // what was handed over so far, in order
    {
      MutexLock lock(mu_);
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return ending_ || !queue_.empty(); });
      if (queue_.empty()) return;
      jobs.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
      for (const std::string& server : slow_) scope.MarkSlow(server);
    }
    // With parallel_downloads, the next receipts' requests are started while
    // one is answered; the answers still come in order.
    std::vector<std::unique_ptr<HTTPRequest>> started(jobs.size());
    size_t next = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
      for (next = std::max(next, i + 1); next < jobs.size() && next < i + parallel_; ++next) {
        const std::string path = ConfirmationPath(serial_, jobs[next].id);
        if (path.empty()) continue;
        started[next] = std::make_unique<HTTPRequest>();
        started[next]->Prestart(jobs[next].from_first ? server1_ : server2_, path);
      }
      const bool confirmed = SendOne(jobs[i], started[i].get());
      started[i].reset();
      const int shortage = scope.TakeShortage();
      MutexLock lock(mu_);
      answers_.answers.push_back({jobs[i].delivery, confirmed});
      answers_.slow_servers.insert(scope.slow_servers().begin(), scope.slow_servers().end());
      if (shortage != 0) answers_.shortage = shortage;
      --unanswered_;
      cv_.NotifyAll();
    }
  }
}

bool ReceiptSender::SendOne(const Job& job, HTTPRequest* started) const {
  const std::string path = ConfirmationPath(serial_, job.id);
  const bool confirmed = job.from_first ? SendConfirmationAt(server1_, server2_, path, started)
                                        : SendConfirmationAt(server2_, server1_, path, started);
  if ((confirmed || job.held) && job.tell_subfolder) {
    AppendToLogFormatted(kLogWarning,
                         "File '%s' already downloaded from network '%s'. Saving file in "
                         "sub-directory '%s'.",
                         job.fname.c_str(), job.found_network.c_str(), job.network.c_str());
  }
  return confirmed;
}

Placement::Placement(PlacementSetup setup)
    : setup_(std::move(setup)),
      cache_(*setup_.cache),
      sender_(setup_.serial, setup_.server1, setup_.server2, setup_.parallel) {}

bool Placement::FlushDue(Moment moment, const DeliveryRecord& d) const {
  switch (moment) {
    case Moment::kDeliveryStarts: {
      // A file of the same name still waiting takes its place first: the
      // delivery then finds it held, as one at a time would.
      auto same_name = [&d](const Waiting& w) {
        return w.receipt.arrival.delivery->fname == d.fname;
      };
      return std::any_of(waiting_.begin(), waiting_.end(), same_name) ||
             std::any_of(syncing_.begin(), syncing_.end(), same_name);
    }
    case Moment::kReceiptNow:
      // A record written in this fetch is durable before any receipt, and
      // the receipts before it leave first.
      return cache_.HasDeferredWrites() || !renamed_.empty() || syncing_ahead_;
    case Moment::kDownloadStarts: {
      // The files waiting for their group go on air, and the receipts
      // waiting for a sync leave, before a long download.
      if (d.size <= 0 || d.size > kGroupFileBytes) {
        return !waiting_.empty() || !renamed_.empty() || syncing_ahead_;
      }
      const std::vector<Waiting>& first = !syncing_.empty() ? syncing_ : waiting_;
      return !first.empty() && CurrentTime() - first.front().arrived >= kGroupWaitSeconds;
    }
  }
  return false;
}

void Placement::FlushIfDue(Moment moment, const DeliveryRecord& d) {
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
  if (!WriteMetaFile(meta, stamp, &cache_)) return false;
  if (fresh) AppendToLogFormatted(kLogTrace, "Metafile '%s' created.", meta.c_str());
  return true;
}

bool Placement::StampArrival(const DeliveryRecord& d, const std::string& folder) {
  return WriteArrivalRecord(d, folder + d.fname, MetaFilePath(folder, d.fname));
}

bool Placement::SendReceiptNow(const DeliveryRecord& d) {
  FlushIfDue(Moment::kReceiptNow, d);
  ApplyAnswers(true);  // the receipts handed over before it are answered first
  return SendConfirmation(setup_.server1, setup_.server2, setup_.serial, d.id);
}

void Placement::Add(Arrival arrival) {
  const DeliveryRecord& d = *arrival.delivery;
  std::string meta = MetaFilePath(arrival.target, d.fname);
  Receipt receipt{std::move(arrival), std::move(meta)};
  const std::string& target = receipt.arrival.target;
  if (setup_.group_data) {
    // Its record is written now, while the file waits, so that the group's
    // one sync makes both durable.
    const std::string partial = ContentFolder(target).PartialFile(d.fname);
    const bool recorded = WriteArrivalRecord(d, partial, receipt.meta,
                                             receipt.arrival.audio_seconds,
                                             receipt.arrival.inbox_status);
    waiting_.push_back({std::move(receipt), partial, recorded, CurrentTime()});
  } else {
    Placed(receipt.arrival);
    // A record that could not be written leaves the receipt unsent, so the
    // next cycle sets things right.
    if (WriteArrivalRecord(d, target + d.fname, receipt.meta, -1, receipt.arrival.inbox_status)) {
      QueueReceipt(std::move(receipt));
    }
  }
  if (waiting_.size() >= kReceiptBatch) {
    SettleAhead();
  } else if (receipts_.size() >= kReceiptBatch) {
    Settle(false);
  }
}

void Placement::QueueReceipt(Receipt receipt) {
  if (receipt.arrival.replacing) {
    const DeliveryRecord& d = *receipt.arrival.delivery;
    AppendToLogFormatted(kLogTrace, "Replaced file '%s%s' with revision %d.",
                         receipt.arrival.target.c_str(), d.fname.c_str(), d.revision);
  }
  receipts_.push_back(std::move(receipt));
}

void Placement::Placed(const Arrival& arrival) {
  ++new_files_;
  if (!arrival.replacing) return;
  const DeliveryRecord& d = *arrival.delivery;
  Removals().Record(RemovedFile{CurrentTime(), setup_.serial, setup_.network,
                                arrival.target.substr(setup_.dir.size()) + d.fname,
                                RemovalReason::kReplaced});
}

void Placement::PlaceWaitingFiles(std::map<std::string, int>& synced,
                                  std::vector<Waiting> files) {
  for (Waiting& f : files) {
    const Arrival& a = f.receipt.arrival;
    const DeliveryRecord& d = *a.delivery;
    const std::string final_path = a.target + d.fname;
    cache_.Forget(final_path);
    if (const int rc = synced[a.target]; rc != 0) {
      (void)env().Unlink(f.partial);  // a partial file left is swept at the next start
      if (f.recorded) cache_.DropWrite(f.receipt.meta);
      AppendToLogFormatted(kLogError, "%sDownload of %s failed writing '%s' (%d). Nothing kept.",
                           DiskFullPrefix(rc), d.fname.c_str(), f.partial.c_str(), rc);
      HttpResult failed;
      failed.disk_error = rc;
      Activity().Problem(setup_.serial, d.fname, d.fname + ": " + FailureInWords("", failed),
                         CauseOf("", failed));
      continue;
    }
    if (a.replacing) HoldReplaced(final_path);
    const ContentChange change(final_path);
    if (const int rc = env().Rename(f.partial, final_path); rc != 0) {
      (void)env().Unlink(f.partial);  // a partial file left is swept at the next start
      if (f.recorded) cache_.DropWrite(f.receipt.meta);
      LogNotRenamed(d.fname, rc);
      continue;
    }
    Placed(a);
    if (f.recorded) QueueReceipt(std::move(f.receipt));
  }
}

void Placement::HoldReplaced(const std::string& path) {
  std::unique_ptr<File> file;
  // Nothing there (or nothing this may open) is freed by no rename.
  if (env().OpenFile(path, OpenMode::kRead, &file) == 0) replaced_.push_back(std::move(file));
}

void Placement::Flush() {
  Settle(true);
  ApplyAnswers(true);
}

std::map<std::string, std::string> Placement::SyncPaths(const std::vector<Waiting>& files) const {
  std::map<std::string, std::string> paths;
  for (const Waiting& f : files) {
    const std::string& target = f.receipt.arrival.target;
    if (paths.count(target) == 0) paths[target] = ContentFolder(target).PartialDir();
  }
  if (paths.count(setup_.dir) == 0) paths[setup_.dir] = setup_.dir;
  return paths;
}

void Placement::SettleAhead() {
  FinishSyncAhead();
  // 1. The sync of this group's files, their records' temporaries and the
  // renames of the group before, while the next group downloads.
  syncing_.swap(waiting_);
  syncing_renamed_.swap(renamed_);
  std::vector<std::string> paths;
  for (auto& [folder, path] : SyncPaths(syncing_)) paths.push_back(std::move(path));
  syncing_ahead_ = syncer_.Start(std::move(paths));
  if (syncing_ahead_) return;
  // No thread for it: settled here and now.
  waiting_.swap(syncing_);
  renamed_.swap(syncing_renamed_);
  Settle(false);
}

void Placement::FinishSyncAhead() {
  if (!syncing_ahead_) return;
  syncing_ahead_ = false;
  const std::map<std::string, int> by_path = syncer_.Wait();
  std::vector<Waiting> files;
  files.swap(syncing_);
  std::vector<Receipt> before;
  before.swap(syncing_renamed_);
  // The answers by target folder, as Settle keeps them.
  std::map<std::string, int> synced;
  for (const auto& [folder, path] : SyncPaths(files)) {
    const auto it = by_path.find(path);
    synced[folder] = it != by_path.end() ? it->second : EIO;
  }
  // Only the records written before the sync started are covered by it.
  std::vector<std::string> records;
  for (const Waiting& f : files) {
    if (f.recorded) records.push_back(f.receipt.meta);
  }
  AfterSync(synced, std::move(files), std::move(before), &records);
}

void Placement::Settle(bool to_the_end) {
  FinishSyncAhead();
  ApplyAnswers(false);
  if (waiting_.empty() && receipts_.empty() && renamed_.empty() && !cache_.HasDeferredWrites()) {
    return;
  }
  // 1. One sync of each file system: each waiting file's, and the content
  // folder's (the records).
  std::map<std::string, int> synced;  // by folder
  for (const auto& [folder, path] : SyncPaths(waiting_)) {
    synced[folder] = env().SyncFileSystem(path);
  }
  std::vector<Waiting> files;
  files.swap(waiting_);
  std::vector<Receipt> before;
  before.swap(renamed_);
  AfterSync(synced, std::move(files), std::move(before), nullptr);
  if (!to_the_end || renamed_.empty()) return;
  std::vector<Receipt> last;
  if (env().SyncFileSystem(setup_.dir) == 0) last.swap(renamed_);
  renamed_.clear();
  SendReceipts(std::move(last));
}

void Placement::AfterSync(std::map<std::string, int>& synced, std::vector<Waiting> files,
                          std::vector<Receipt> before, const std::vector<std::string>* records) {
  const bool records_synced =
      std::all_of(synced.begin(), synced.end(), [](const auto& s) { return s.second == 0; });
  // 2. The group before: its renames are durable now. Not durable: no
  // receipt; the next cycle confirms the held files.
  if (synced[setup_.dir] != 0) before.clear();
  SendReceipts(std::move(before));
  // 3. and 4. This group's files and records take their names.
  PlaceWaitingFiles(synced, std::move(files));
  for (const Receipt& r : receipts_) HoldReplaced(r.meta);
  const std::vector<std::string> failed =
      cache_.CommitWrites(setup_.dir, records_synced, records);
  releaser_.Release(std::move(replaced_));
  replaced_.clear();
  // A record that could not be committed keeps its file's receipt back, so
  // the next cycle sets things right.
  std::erase_if(receipts_, [&failed](const Receipt& r) {
    return std::find(failed.begin(), failed.end(), r.meta) != failed.end();
  });
  for (Receipt& r : receipts_) renamed_.push_back(std::move(r));
  receipts_.clear();
}

void Placement::SendReceipts(std::vector<Receipt> receipts) {
  if (receipts.empty()) return;
  {
    std::vector<ReceiptSender::Job> jobs;
    for (const Receipt& r : receipts) {
      const Arrival& a = r.arrival;
      const DeliveryRecord& d = *a.delivery;
      ReceiptSender::Job job;
      job.delivery = a.delivery;
      job.id = d.id;
      job.from_first = a.from_first;
      job.held = d.status == kDeliveryHeld;
      job.tell_subfolder = a.in_subfolder && !a.replacing;
      if (job.tell_subfolder) {
        job.fname = d.fname;
        job.network = setup_.network;
        job.found_network = a.found_network;
      }
      jobs.push_back(std::move(job));
    }
    const RequestScope* scope = RequestScope::Current();
    if (sender_.Send(std::move(jobs),
                     scope != nullptr ? scope->slow_servers() : std::set<std::string>{})) {
      return;
    }
  }
  // No thread for them: sent here. With parallel_downloads, the next
  // receipts' requests are started while one is answered; the receipts
  // still complete in order.
  std::vector<std::string> paths;
  for (const Receipt& r : receipts) {
    paths.push_back(ConfirmationPath(setup_.serial, r.arrival.delivery->id));
  }
  std::vector<std::unique_ptr<HTTPRequest>> started(receipts.size());
  size_t next = 0;
  for (size_t i = 0; i < receipts.size(); ++i) {
    const Arrival& a = receipts[i].arrival;
    for (next = std::max(next, i + 1);
         setup_.parallel > 1 && next < receipts.size() && next < i + setup_.parallel; ++next) {
      if (paths[next].empty()) continue;
      started[next] = std::make_unique<HTTPRequest>();
      started[next]->Prestart(receipts[next].arrival.from_first ? setup_.server1 : setup_.server2,
                              paths[next]);
    }
    DeliveryRecord& d = *a.delivery;
    const bool confirmed =
        a.from_first
            ? SendConfirmationAt(setup_.server1, setup_.server2, paths[i], started[i].get())
            : SendConfirmationAt(setup_.server2, setup_.server1, paths[i], started[i].get());
    started[i].reset();
    if (confirmed) d.status = kDeliveryHeld;
    if (d.status == kDeliveryHeld && a.in_subfolder && !a.replacing) {
      AppendToLogFormatted(kLogWarning,
                           "File '%s' already downloaded from network '%s'. Saving file in "
                           "sub-directory '%s'.",
                           d.fname.c_str(), a.found_network.c_str(), setup_.network.c_str());
    }
  }
}

void Placement::ApplyAnswers(bool wait) {
  ReceiptSender::Answers taken = sender_.Take(wait);
  for (const ReceiptSender::Answer& a : taken.answers) {
    if (a.confirmed) a.delivery->status = kDeliveryHeld;
  }
  // What the sender's requests learnt holds for this thread's too.
  if (RequestScope* scope = RequestScope::Current()) {
    for (const std::string& server : taken.slow_servers) scope->MarkSlow(server);
    if (taken.shortage != 0) scope->NoteShortage(taken.shortage);
  }
}

}  // namespace doz

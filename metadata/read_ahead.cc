// The folder read-ahead: listings and records read on a worker of its own.
#include "metadata/read_ahead.h"

#include <memory>
#include <optional>
#include <utility>

#include "metadata/content_folder.h"
#include "metadata/metadata.h"

namespace doz {

FolderReadAhead::FolderReadAhead(std::string dir, size_t most_waiting)
    : dir_(std::move(dir)),
      meta_dir_(ContentFolder(dir_).MetaDir()),
      most_waiting_(most_waiting),
      worker_("meta reader") {
  worker_.Post([this] { Run(); });
}

FolderReadAhead::~FolderReadAhead() {
  MutexLock lock(mu_);
  stop_ = true;
  changed_.NotifyAll();  // the worker may wait for room
}

int FolderReadAhead::TakeFolderListing(NameList* listed) {
  MutexLock lock(mu_);
  changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stage_ >= Stage::kFolderListed; });
  if (folder_failure_) std::rethrow_exception(std::exchange(folder_failure_, nullptr));
  *listed = std::move(folder_listed_);
  return folder_rc_;
}

const NameList& FolderReadAhead::Records() {
  MutexLock lock(mu_);
  changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stage_ >= Stage::kRecordsListed; });
  if (records_failure_) std::rethrow_exception(records_failure_);
  return records_;  // not changed once listed
}

const NameList* FolderReadAhead::RecordsIfListed() {
  MutexLock lock(mu_);
  if (stage_ < Stage::kRecordsListed || records_failure_) return nullptr;
  return &records_;
}

bool FolderReadAhead::Take(std::string_view name, std::string* text, int* rc) {
  MutexLock lock(mu_);
  if (stage_ < Stage::kRecordsListed) {
    dropped_.emplace(name);
    return false;
  }
  const std::optional<size_t> at = Claim(name);
  if (!at || slots_[*at] != kRead) return false;
  slots_[*at] = kTaken;
  Text taken = Release(*at);
  *text = std::move(taken.text);
  *rc = taken.rc;
  return true;
}

void FolderReadAhead::Drop(std::string_view name) {
  MutexLock lock(mu_);
  if (stage_ < Stage::kRecordsListed) {
    dropped_.emplace(name);
    return;
  }
  if (const std::optional<size_t> at = Claim(name)) {
    if (slots_[*at] == kRead) (void)Release(*at);
    slots_[*at] = kTaken;
  }
}

size_t FolderReadAhead::waiting_bytes() {
  MutexLock lock(mu_);
  return waiting_bytes_;
}

FolderReadAhead::Text FolderReadAhead::Release(size_t at) {
  const auto it = texts_.find(static_cast<uint32_t>(at));
  if (it == texts_.end()) return Text();
  Text taken = std::move(it->second);
  texts_.erase(it);
  waiting_bytes_ -= taken.text.size() + kTextCost;
  if (room_wanted_) changed_.NotifyAll();
  return taken;
}

std::optional<size_t> FolderReadAhead::Claim(std::string_view name) {
  if (stage_ < Stage::kRecordsListed) return std::nullopt;
  const std::optional<size_t> at = records_.Find(name);
  if (!at) return std::nullopt;
  // A read of a few microseconds under way is waited for.
  ++claims_;
  changed_.Wait(mu_, [this, at]() REQUIRES(mu_) { return slots_[*at] != kReading; });
  --claims_;
  if (slots_[*at] == kTaken) return std::nullopt;
  if (slots_[*at] == kPending) slots_[*at] = kTaken;
  return at;
}

void FolderReadAhead::Reached(Stage stage) {
  stage_ = stage;
  changed_.NotifyAll();
}

void FolderReadAhead::Run() {
  NameList folder;
  int folder_rc = 0;
  std::exception_ptr folder_failure;
  try {
    folder_rc = env().ListNames(dir_, "*", &folder);
  } catch (...) {
    folder_failure = std::current_exception();
  }
  {
    MutexLock lock(mu_);
    folder_listed_ = std::move(folder);
    folder_rc_ = folder_rc;
    folder_failure_ = folder_failure;
    Reached(Stage::kFolderListed);
    if (stop_) return;
  }
  ListRecords();
  // Run inline (no thread to be had), it leaves the records to the owner:
  // reading them all now would only read them before they are asked for.
  if (SerialWorker::OnWorkerThread()) ReadRecords();
}

void FolderReadAhead::ListRecords() {
  NameList listed;
  std::exception_ptr failure;
  try {
    if (env().ListNames(meta_dir_, "*.meta", &listed) != 0) listed.clear();
  } catch (...) {
    listed.clear();  // nothing listed: the owner reads every record itself
    failure = std::current_exception();
  }
  listed.BuildIndex();
  MutexLock lock(mu_);
  records_ = std::move(listed);
  records_failure_ = failure;
  slots_.assign(records_.size(), kPending);
  for (size_t i = 0; i < records_.size(); ++i) {
    // A directory is no record: nobody asks for it.
    if (records_.kind(i) == NameList::Kind::kDir) slots_[i] = kTaken;
  }
  for (const std::string& name : dropped_) {
    if (const std::optional<size_t> at = records_.Find(name)) slots_[*at] = kTaken;
  }
  dropped_.clear();
  Reached(Stage::kRecordsListed);
}

void FolderReadAhead::ReadRecords() {
  // Reads the pending records in the order listed, until stopped. A read
  // that throws leaves its record to the owner.
  std::unique_ptr<DirReader> reader;
  for (size_t i = 0; i < records_.size(); ++i) {
    std::string name;
    {
      MutexLock lock(mu_);
      if (stop_) return;
      if (slots_[i] != kPending) continue;
      room_wanted_ = true;
      changed_.Wait(mu_, [this, i]() REQUIRES(mu_) {
        return stop_ || waiting_bytes_ < most_waiting_ || slots_[i] != kPending;
      });
      room_wanted_ = false;
      if (stop_) return;
      if (slots_[i] != kPending) continue;
      slots_[i] = kReading;
      name = records_.name(i);
    }
    std::string text;
    int rc = 0;
    bool read = false;
    try {
      if (reader == nullptr && env().OpenDirReader(meta_dir_, &reader) != 0) reader.reset();
      if (reader != nullptr) {
        rc = reader->ReadFile(name, &text, RecordValues::kReadBytes);
        read = true;
      }
    } catch (...) {
    }
    MutexLock lock(mu_);
    // A take or a drop asked for during the read waited for it.
    slots_[i] = read ? kRead : kPending;
    if (read) {
      waiting_bytes_ += text.size() + kTextCost;
      texts_.emplace(static_cast<uint32_t>(i), Text{std::move(text), rc});
    }
    if (claims_ > 0) changed_.NotifyAll();
    if (!read) return;  // the owner reads the rest itself
  }
}

}  // namespace doz

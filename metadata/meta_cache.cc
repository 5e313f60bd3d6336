// The cycle cache: files, listings and records as one account cycle knows
// them, the read-ahead thread, and deferred writes.
#include "metadata/meta_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "eventlog/eventlog.h"
#include "platform/thread.h"

namespace doz {
namespace {

// Splits a path into its folder (up to and with its last '/') and name.
std::pair<std::string_view, std::string_view> FolderAndName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

void LogWriteFailure(const std::string& path, int rc) {
  AppendToLogFormatted(kLogError, "%sFailed to write metadata file '%s' (%d).",
                       DiskFullPrefix(rc), path.c_str(), rc);
}

}  // namespace

template <typename NameAt>
void MetaCache::NameIndex::Build(size_t count, NameAt name_at) {
  // Names beyond what a slot can count are not indexed: their finders look
  // for them by other means.
  count = std::min<size_t>(count, UINT32_MAX - 1);
  size_t size = 16;
  while (size < 2 * count) size *= 2;
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < count; ++i) {
    size_t at = std::hash<std::string_view>()(name_at(i)) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = static_cast<uint32_t>(i + 1);
  }
}

template <typename NameAt>
std::optional<size_t> MetaCache::NameIndex::Find(std::string_view name, NameAt name_at) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>()(name) & mask; slots_[at] != 0;
       at = (at + 1) & mask) {
    const size_t i = slots_[at] - 1;
    if (name_at(i) == name) return i;
  }
  return std::nullopt;
}

// Reads one content folder ahead on a thread of its own (see
// StartReadingRecords): first the folder's listing, then its META
// directory's, then each record in the order listed. Everything the two
// threads share is guarded by mu_; a side that needs what the other has not
// done yet waits on changed_.
//
// Each record has a slot. The thread takes a pending one to read it; the
// cycle takes a read one (Take), or a pending one to read it itself, or
// drops it (Drop, the cycle changed the file). A slot is taken at most once,
// so every record is read once and nothing read before the cycle's own
// change is handed out after it (invariant 2 of meta_cache.h): a drop that
// comes before the thread has listed the records is kept in dropped_ and
// applied to the listing.
class MetaCache::ReadAhead {
 public:
  explicit ReadAhead(std::string dir)
      : dir_(std::move(dir)), meta_dir_(ContentFolder(dir_).MetaDir()) {
    thread_ = StartThread("meta reader", [this] { Run(); });
  }
  ~ReadAhead() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    thread_.Join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  const std::string& dir() const { return dir_; }

  // The folder's listing and ListDirTypes' result, once; waits for it. The
  // exception the thread met listing it is thrown here.
  int TakeFolderListing(std::vector<DirEntry>* entries) {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stage_ >= Stage::kFolderListed; });
    if (folder_failure_) std::rethrow_exception(std::exchange(folder_failure_, nullptr));
    *entries = std::move(folder_entries_);
    return folder_rc_;
  }

  // The records listed in the META directory; waits for the listing. The
  // exception the thread met listing them is thrown here, at every call.
  const Names& Records() {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stage_ >= Stage::kRecordsListed; });
    if (records_failure_) std::rethrow_exception(records_failure_);
    return records_;  // not changed once listed
  }

  // The record `name` as the thread read it (true, with its text and the
  // read's result); false when the caller is to read it itself.
  bool Take(std::string_view name, std::string* text, int* rc) {
    MutexLock lock(mu_);
    Slot* slot = Claim(name);
    if (slot == nullptr || slot->state != kRead) return false;
    slot->state = kTaken;
    *text = std::move(slot->text);
    *rc = slot->rc;
    return true;
  }

  // The cycle changed the record `name`: what the thread read or reads of
  // it is not handed out.
  void Drop(std::string_view name) {
    MutexLock lock(mu_);
    if (stage_ < Stage::kRecordsListed) {
      dropped_.emplace(name);
      return;
    }
    if (Slot* slot = Claim(name)) slot->state = kTaken;
  }

 private:
  enum class Stage { kStarted, kFolderListed, kRecordsListed };
  enum State { kPending, kReading, kRead, kTaken };
  struct Slot {  // one per record: 40 bytes
    std::string text;  // the thread's while kReading, then the taker's
    int rc = 0;
    State state = kPending;
  };

  // The slot of `name` once no read of it is under way (a read of a few
  // microseconds is waited for); null when the records are not listed yet,
  // it is not among them, or it was taken. A pending slot it returns is
  // marked taken: the caller reads that record itself.
  Slot* Claim(std::string_view name) REQUIRES(mu_) {
    if (stage_ < Stage::kRecordsListed) return nullptr;
    const std::optional<size_t> at = IndexOf(name);
    if (!at) return nullptr;
    Slot& slot = slots_[*at];
    ++waiting_;
    changed_.Wait(mu_, [&slot]() REQUIRES(mu_) { return slot.state != kReading; });
    --waiting_;
    if (slot.state == kTaken) return nullptr;
    if (slot.state == kPending) slot.state = kTaken;
    return &slot;
  }

  // The slot of the record `name`; none when the listing has no such record.
  std::optional<size_t> IndexOf(std::string_view name) const {
    return records_.Find(name);
  }

  // Publishes a stage and wakes whoever waits for it.
  void Reached(Stage stage) REQUIRES(mu_) {
    stage_ = stage;
    changed_.NotifyAll();
  }

  void Run() {
    std::vector<DirEntry> folder;
    int folder_rc = 0;
    std::exception_ptr folder_failure;
    try {
      folder_rc = env().ListDirTypes(dir_, "*", &folder);
    } catch (...) {
      folder_failure = std::current_exception();
    }
    {
      MutexLock lock(mu_);
      folder_entries_ = std::move(folder);
      folder_rc_ = folder_rc;
      folder_failure_ = folder_failure;
      Reached(Stage::kFolderListed);
      if (stop_) return;
    }
    ListRecords();
    ReadRecords();
  }

  // The META directory's records, their slots and index, published.
  void ListRecords() {
    std::vector<DirEntry> entries;
    std::exception_ptr failure;
    try {
      if (env().ListDirTypes(meta_dir_, "*.meta", &entries) != 0) entries.clear();
      std::erase_if(entries, [](const DirEntry& e) { return e.is_dir; });
    } catch (...) {
      entries.clear();  // nothing listed: the cycle reads every record itself
      failure = std::current_exception();
    }
    MutexLock lock(mu_);
    records_.Assign(entries, true);
    records_failure_ = failure;
    slots_.resize(records_.size());
    for (const std::string& name : dropped_) {
      if (const std::optional<size_t> at = IndexOf(name)) slots_[*at].state = kTaken;
    }
    dropped_.clear();
    Reached(Stage::kRecordsListed);
  }

  // Reads the pending records in the order listed, until stopped. A read
  // that throws leaves its record to the cycle (invariant 3).
  void ReadRecords() {
    std::unique_ptr<DirReader> reader;
    for (size_t i = 0; i < records_.size(); ++i) {
      std::string name;
      {
        MutexLock lock(mu_);
        if (stop_) return;
        if (slots_[i].state != kPending) continue;
        slots_[i].state = kReading;
        name = records_[i];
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
      Slot& slot = slots_[i];
      // A take or a drop asked for during the read waited for it.
      slot.state = read ? kRead : kPending;
      slot.text = std::move(text);
      slot.rc = rc;
      if (waiting_ > 0) changed_.NotifyAll();
      if (!read) return;  // the cycle reads the rest itself
    }
  }

  const std::string dir_;
  const std::string meta_dir_;
  Mutex mu_;
  CondVar changed_;
  bool stop_ GUARDED_BY(mu_) = false;
  Stage stage_ GUARDED_BY(mu_) = Stage::kStarted;
  int waiting_ GUARDED_BY(mu_) = 0;  // cycle calls waiting for a read under way
  std::vector<DirEntry> folder_entries_ GUARDED_BY(mu_);
  int folder_rc_ GUARDED_BY(mu_) = 0;
  std::exception_ptr folder_failure_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> dropped_ GUARDED_BY(mu_);  // before the records were listed
  // Written by the thread before the stage kRecordsListed is published, and
  // not changed after: read without the lock by the thread, and by the
  // cycle after it waited for that stage.
  Names records_;  // in the order listed; slots_[i] is records_[i]'s
  std::exception_ptr records_failure_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  Thread thread_;  // started last, once the members above exist
};

MetaCache::MetaCache() = default;
MetaCache::~MetaCache() = default;
MetaCache::Folder::Folder() = default;
MetaCache::Folder::~Folder() = default;

bool MetaCache::Record::damaged() const {
  if (read_error_ != 0) return true;
  if (!exists_ || !text_known_) return false;
  return text_.empty() ||
         (text_.size() < kReadBytes && text_.back() != '\n' && text_.back() != '\r');
}

MetaCache::Folder& MetaCache::FolderOf(std::string_view dir) {
  // A pass asks of a content folder and its META directory in turn.
  if (last_folder_ != nullptr && last_folder_->dir == dir) return *last_folder_;
  Folder* found = nullptr;
  if (previous_folder_ != nullptr && previous_folder_->dir == dir) {
    found = previous_folder_;
  } else {
    for (auto it = folders_.rbegin(); it != folders_.rend() && found == nullptr; ++it) {
      if ((*it)->dir == dir) found = it->get();
    }
  }
  if (found == nullptr) {
    folders_.push_back(std::make_unique<Folder>());
    folders_.back()->dir.assign(dir);
    found = folders_.back().get();
  }
  previous_folder_ = last_folder_;
  return *(last_folder_ = found);
}

MetaCache::Folder& MetaCache::MetaFolderOf(std::string_view dir) {
  return FolderOf(Join({dir, dir.ends_with('/') ? "" : "/", ContentFolder::kMetaDirName, "/"}));
}

MetaCache::Record& MetaCache::Entry(Folder& folder, std::string_view name) {
  auto it = folder.files.find(name);
  if (it == folder.files.end()) it = folder.files.emplace(std::string(name), Record()).first;
  return it->second;
}

bool MetaCache::Exists(Folder& folder, std::string_view name, Record& e) {
  if (!e.exists_known_) {
    if (folder.listed && !e.changed_) {
      e.exists_ = folder.listing.Contains(name);
    } else {
      FileInfo info;
      e.exists_ = env().Stat(std::string(folder.dir).append(name), &info) == 0 && !info.is_dir;
    }
    e.exists_known_ = true;
  }
  return e.exists_;
}

bool MetaCache::Exists(Folder& folder, std::string_view name) {
  // A listed folder answers for the files the cycle has no entry of
  // without making one: a pass over thousands of held files keeps no
  // entry per file.
  if (folder.listed) {
    const auto it = folder.files.find(name);
    return it == folder.files.end() ? folder.listing.Contains(name)
                                    : Exists(folder, name, it->second);
  }
  return Exists(folder, name, Entry(folder, name));
}

bool MetaCache::Exists(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  return Exists(FolderOf(dir), name);
}

bool MetaCache::Holds(std::string_view dir, std::string_view name) {
  return Exists(FolderOf(dir.ends_with('/') ? dir : Join({dir, "/"})), name);
}

void MetaCache::Names::Assign(const std::vector<DirEntry>& entries, bool links_to_nothing) {
  text_.clear();
  spans_.clear();
  size_t bytes = 0, count = 0;
  for (const DirEntry& d : entries) {
    if (d.is_dir || (d.broken_link && !links_to_nothing)) continue;
    bytes += d.name.size();
    ++count;
  }
  text_.reserve(bytes);
  spans_.reserve(count);
  for (const DirEntry& d : entries) {
    if (d.is_dir || (d.broken_link && !links_to_nothing)) continue;
    // A name is at most 255 bytes, and a listing that outgrows the
    // offsets is kept no further than they reach.
    if (text_.size() + d.name.size() > UINT32_MAX) break;
    spans_.emplace_back(static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(d.name.size()));
    text_ += d.name;
  }
  // Names beyond what the index counts are not found: a record the
  // read-ahead does not find is read by the cycle itself.
  index_.Build(spans_.size(), [this](size_t i) { return (*this)[i]; });
}

std::optional<size_t> MetaCache::Names::Find(std::string_view name) const {
  return index_.Find(name, [this](size_t i) { return (*this)[i]; });
}

bool MetaCache::Listed(const std::string& dir) { return FolderOf(dir).listed; }

void MetaCache::ListFolder(const std::string& dir) {
  if (dir.empty() || dir.back() != '/') return;
  std::vector<DirEntry> entries;
  Folder& folder = FolderOf(dir);
  int rc = 0;
  if (ReadAhead* ahead = std::exchange(folder.listing_ahead, nullptr)) {
    rc = ahead->TakeFolderListing(&entries);
  } else {
    rc = env().ListDirTypes(dir, "*", &entries);
  }
  if (rc == 0) ApplyListing(folder, std::move(entries));
}

void MetaCache::ApplyListing(Folder& folder, std::vector<DirEntry> entries) {
  folder.listing.Assign(entries, false);
  folder.subdirs.clear();
  for (DirEntry& d : entries) {
    if (d.is_dir) folder.subdirs.push_back(std::move(d.name));
  }
  folder.listed = true;
}

std::vector<std::string> MetaCache::ContentDirsOf(const std::string& dir) {
  Folder& folder = FolderOf(dir);
  if (!folder.listed) return ContentDirs(dir);
  return ContentDirsAmong(dir, folder.subdirs);
}

void MetaCache::StartReadingRecords(const std::string& dir) {
  if (dir.empty() || dir.back() != '/') return;
  Folder& meta = MetaFolderOf(dir);
  if (meta.records_ahead != nullptr) return;
  aheads_.push_back(std::make_unique<ReadAhead>(dir));
  meta.records_ahead = aheads_.back().get();
  FolderOf(dir).listing_ahead = aheads_.back().get();
}

const MetaCache::Names* MetaCache::ListedRecords(const std::string& dir) {
  Folder& meta = MetaFolderOf(dir);
  return meta.records_ahead != nullptr ? &meta.records_ahead->Records() : nullptr;
}

const MetaCache::Record& MetaCache::Find(std::string_view path) { return Load(path); }

const MetaCache::Record& MetaCache::RecordOf(std::string_view dir, std::string_view name) {
  Folder& meta = MetaFolderOf(dir);
  const std::string_view meta_name = Join({name, ContentFolder::kMetaSuffix});
  Record& e = Entry(meta, meta_name);
  LoadText(meta, meta_name, e);
  return e;
}

const MetaCache::Record& MetaCache::MetaRecordOf(std::string_view dir, std::string_view meta_name) {
  Folder& meta = MetaFolderOf(dir);
  Record& e = Entry(meta, meta_name);
  LoadText(meta, meta_name, e);
  return e;
}

std::string_view MetaCache::Join(std::initializer_list<std::string_view> parts) {
  scratch_.clear();
  for (std::string_view part : parts) scratch_ += part;
  return scratch_;
}

MetaCache::Record& MetaCache::Load(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  Record& e = Entry(folder, name);
  LoadText(folder, name, e);
  return e;
}

void MetaCache::LoadText(Folder& folder, std::string_view name, Record& e) {
  if (e.text_known_) return;
  // Read through the folder opened once, so that each file costs no walk
  // of the whole path; by its path when the folder cannot be opened.
  if (!folder.reader_tried && !folder.dir.empty()) {
    folder.reader_tried = true;
    if (env().OpenDirReader(folder.dir, &folder.reader) != 0) folder.reader.reset();
  }
  name_.assign(name);
  int rc = 0;
  if (folder.records_ahead == nullptr || !folder.records_ahead->Take(name, &e.text_, &rc)) {
    rc = folder.reader != nullptr
             ? folder.reader->ReadFile(name_, &e.text_, RecordValues::kReadBytes)
             : ReadWholeFile(folder.dir + name_, &e.text_, RecordValues::kReadBytes);
  }
  if (rc != 0) e.text_.clear();
  e.read_error_ = rc == ENOENT || rc == ENOTDIR ? 0 : rc;
  if (rc == 0 || rc == ENOENT || rc == ENOTDIR) {
    // The open answered what a stat would have.
    e.exists_ = rc == 0;
    e.exists_known_ = true;
  } else if (!e.exists_known_) {
    FileInfo info;
    e.exists_ = env().Stat(folder.dir + name_, &info) == 0 && !info.is_dir;
    e.exists_known_ = true;
  }
  e.text_known_ = true;
  e.Split();
}

void MetaCache::MakeDirs(const std::string& dir) {
  Folder& folder = FolderOf(dir);
  if (folder.made) return;
  const int rc = env().MkDirs(dir);
  if (rc != 0 && rc != EEXIST) return;
  folder.made = true;
  // A listed folder learns of each directory made in it.
  for (const std::unique_ptr<Folder>& f : folders_) {
    if (!f->listed || f->dir.empty() || dir.size() <= f->dir.size() || !dir.starts_with(f->dir)) {
      continue;
    }
    const std::string_view rest = std::string_view(dir).substr(f->dir.size());
    const std::string_view child = rest.substr(0, rest.find('/'));
    if (!child.empty() &&
        std::find(f->subdirs.begin(), f->subdirs.end(), child) == f->subdirs.end()) {
      f->subdirs.emplace_back(child);
    }
  }
  // A directory that could not be opened before it was made is opened again.
  if (folder.reader == nullptr) folder.reader_tried = false;
}

void MetaCache::MakeMetaDir(std::string_view dir) {
  Folder& meta = MetaFolderOf(dir);
  if (!meta.made) MakeDirs(std::string(meta.dir));
}

void MetaCache::Wrote(std::string_view path, std::string_view text) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  if (folder.records_ahead != nullptr) folder.records_ahead->Drop(name);
  Record& e = Entry(folder, name);
  e.exists_known_ = e.exists_ = true;
  e.text_known_ = true;
  e.changed_ = true;
  changed_any_ = true;
  e.read_error_ = 0;
  e.SetText(text);
}

void MetaCache::Forget(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  if (folder.records_ahead != nullptr) folder.records_ahead->Drop(name);
  Record& e = Entry(folder, name);
  e = Record();
  e.changed_ = true;  // asked for again, not answered from a listing
  changed_any_ = true;
}

void MetaCache::Deferred(const std::string& path, std::string tmp_path) {
  std::string& tmp = pending_[path];
  // The earlier write's temporary is not left behind.
  if (!tmp.empty()) (void)env().Unlink(tmp);  // best effort: the leftover sweeps know its name
  tmp = std::move(tmp_path);
}

void MetaCache::HoldWrite(const std::string& path, std::string text) {
  Wrote(path, text);
  held_[path] = std::move(text);
}

// The cache answers for a write that did not happen: with its held text
// when there is one (written by CommitHeldWrites), else from the disk.
void MetaCache::WriteUndone(const std::string& path) {
  if (auto held = held_.find(path); held != held_.end()) {
    Wrote(path, held->second);
  } else {
    Forget(path);
  }
}

void MetaCache::DropWrite(const std::string& path) {
  auto it = pending_.find(path);
  if (it == pending_.end()) return;
  (void)env().Unlink(it->second);  // a temporary left is swept at the next start
  pending_.erase(it);
  WriteUndone(path);
}

std::vector<std::string> MetaCache::CommitWrites(const std::string& dir, bool already_synced,
                                                 const std::vector<std::string>* only) {
  std::vector<std::string> failed;
  std::map<std::string, std::string> pending;
  if (only == nullptr) {
    pending.swap(pending_);
  } else {
    for (const std::string& path : *only) {
      if (auto node = pending_.extract(path)) pending.insert(std::move(node));
    }
  }
  if (pending.empty()) return failed;
  const int synced = already_synced ? 0 : env().SyncFileSystem(dir);
  for (const auto& [path, tmp] : pending) {
    const int rc = synced != 0 ? synced : env().Rename(tmp, path);
    if (rc == 0) {
      held_.erase(path);
      continue;
    }
    (void)env().Unlink(tmp);  // a temporary left is swept at the next start
    WriteUndone(path);
    failed.push_back(path);
    LogWriteFailure(path, rc);
  }
  return failed;
}

std::vector<std::string> MetaCache::CommitHeldWrites(const std::string& dir) {
  std::vector<std::string> failed;
  std::map<std::string, std::string> held;
  held.swap(held_);
  for (const auto& [path, text] : held) {
    if (pending_.count(path) != 0) continue;  // a later write takes its place
    std::string tmp;
    if (const int rc = WriteTempFile(path, text, &tmp); rc != 0) {
      Forget(path);
      failed.push_back(path);
      LogWriteFailure(path, rc);
      continue;
    }
    pending_[path] = std::move(tmp);
  }
  for (std::string& path : CommitWrites(dir)) failed.push_back(std::move(path));
  return failed;
}

std::string ReadMetaValue(const std::string& meta_path, RecordKey key, MetaCache* cache) {
  return ReadMetaValue(meta_path, NameOf(key), cache);
}

std::string ReadMetaValue(const std::string& meta_path, std::string_view key, MetaCache* cache) {
  if (cache != nullptr) return std::string(cache->Value(meta_path, key).value_or(""));
  MetaCache local;
  return std::string(local.Value(meta_path, key).value_or(""));
}

bool WriteMetaFile(const std::string& meta_path, const MetaRecord& values, MetaCache* cache) {
  MetaCache local;
  MetaCache& c = cache != nullptr ? *cache : local;
  const MetaCache::Record& old = c.Find(meta_path);  // read first: the open answers the stat too
  const bool exists = c.Exists(meta_path);
  const std::optional<std::string> text = RecordText(values, exists ? &old : nullptr);
  if (!text) {
    AppendToLogFormatted(kLogTrace, "Missing a field when writing metadata file '%s'.",
                         meta_path.c_str());
    return false;
  }
  std::string tmp_path;
  const int rc = c.deferring() ? WriteTempFile(meta_path, *text, &tmp_path)
                               : WriteFileAtomic(meta_path, *text);
  if (rc != 0) {
    c.Forget(meta_path);
    LogWriteFailure(meta_path, rc);
    return false;
  }
  if (c.deferring()) c.Deferred(meta_path, std::move(tmp_path));
  c.Wrote(meta_path, *text);
  return true;
}

}  // namespace doz

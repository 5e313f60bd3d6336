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
#include "metadata/content_changes.h"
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
// applied to the listing, as is a record the cycle read itself before then. The texts read and not taken yet are kept apart
// from the slots, and their bytes are bounded (most_held_, invariant 6):
// past the bound the thread waits for the cycle to take some.
class MetaCache::ReadAhead {
 public:
  ReadAhead(std::string dir, size_t held_bytes)
      : dir_(std::move(dir)), meta_dir_(ContentFolder(dir_).MetaDir()), most_held_(held_bytes) {
    thread_ = StartThread("meta reader", [this] { Run(); });
  }
  ~ReadAhead() {
    {
      MutexLock lock(mu_);
      stop_ = true;
      changed_.NotifyAll();  // the thread may wait for room
    }
    thread_.Join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  const std::string& dir() const { return dir_; }

  // The folder's listing and ListNames' result, once; waits for it. The
  // exception the thread met listing it is thrown here.
  int TakeFolderListing(NameList* listed) {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stage_ >= Stage::kFolderListed; });
    if (folder_failure_) std::rethrow_exception(std::exchange(folder_failure_, nullptr));
    *listed = std::move(folder_listed_);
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

  // The records listed, when the thread has listed them without failing;
  // null (without waiting) before.
  const Names* RecordsIfListed() {
    MutexLock lock(mu_);
    if (stage_ < Stage::kRecordsListed || records_failure_) return nullptr;
    return &records_;
  }

  // The record `name` as the thread read it (true, with its text and the
  // read's result); false when the caller is to read it itself. Either way
  // the record is the caller's from then on: the thread never hands out a
  // read of it later (the cycle may ask for it again once it dropped the
  // text, and must get what the disk holds then).
  bool Take(std::string_view name, std::string* text, int* rc) {
    MutexLock lock(mu_);
    if (stage_ < Stage::kRecordsListed) {
      dropped_.emplace(name);
      return false;
    }
    Slot* slot = Claim(name);
    if (slot == nullptr || slot->state != kRead) return false;
    slot->state = kTaken;
    Held held = Release(slot);
    *text = std::move(held.text);
    *rc = held.rc;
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
    if (Slot* slot = Claim(name)) {
      if (slot->state == kRead) (void)Release(slot);
      slot->state = kTaken;
    }
  }

  // The bytes of text the thread holds read and not taken.
  size_t held_bytes() {
    MutexLock lock(mu_);
    return held_bytes_;
  }

 private:
  enum class Stage { kStarted, kFolderListed, kRecordsListed };
  enum State : uint8_t { kPending, kReading, kRead, kTaken };
  struct Slot {  // one per record: 1 byte
    State state = kPending;
  };
  // A read slot's text and the read's result, until taken.
  struct Held {
    std::string text;
    int rc = 0;
  };
  // What a text held costs beside its bytes: its place in texts_ (a node
  // of some 56 bytes) and the heap's own bookkeeping of both blocks.
  static constexpr size_t kTextCost = 96;

  // The text of the read slot `slot`, no longer held.
  Held Release(Slot* slot) REQUIRES(mu_) {
    const auto it = texts_.find(static_cast<uint32_t>(slot - slots_.data()));
    if (it == texts_.end()) return Held();
    Held held = std::move(it->second);
    texts_.erase(it);
    held_bytes_ -= held.text.size() + kTextCost;
    if (room_wanted_) changed_.NotifyAll();
    return held;
  }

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
    ReadRecords();
  }

  // The META directory's records, their slots and index, published.
  void ListRecords() {
    NameList listed;
    std::exception_ptr failure;
    try {
      if (env().ListNames(meta_dir_, "*.meta", &listed) != 0) listed.clear();
    } catch (...) {
      listed.clear();  // nothing listed: the cycle reads every record itself
      failure = std::current_exception();
    }
    MutexLock lock(mu_);
    records_.Assign(listed, true);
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
        room_wanted_ = true;
        changed_.Wait(mu_, [this, i]() REQUIRES(mu_) {
          return stop_ || held_bytes_ < most_held_ || slots_[i].state != kPending;
        });
        room_wanted_ = false;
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
      if (read) {
        held_bytes_ += text.size() + kTextCost;
        texts_.emplace(static_cast<uint32_t>(i), Held{std::move(text), rc});
      }
      if (waiting_ > 0) changed_.NotifyAll();
      if (!read) return;  // the cycle reads the rest itself
    }
  }

  const std::string dir_;
  const std::string meta_dir_;
  const size_t most_held_;  // held_bytes_ past which the thread waits
  Mutex mu_;
  CondVar changed_;
  bool stop_ GUARDED_BY(mu_) = false;
  Stage stage_ GUARDED_BY(mu_) = Stage::kStarted;
  int waiting_ GUARDED_BY(mu_) = 0;  // cycle calls waiting for a read under way
  NameList folder_listed_ GUARDED_BY(mu_);
  int folder_rc_ GUARDED_BY(mu_) = 0;
  std::exception_ptr folder_failure_ GUARDED_BY(mu_);
  // Dropped or read by the cycle before the records were listed.
  std::set<std::string, std::less<>> dropped_ GUARDED_BY(mu_);
  // Written by the thread before the stage kRecordsListed is published, and
  // not changed after: read without the lock by the thread, and by the
  // cycle after it waited for that stage.
  Names records_;  // in the order listed; slots_[i] is records_[i]'s
  std::exception_ptr records_failure_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
  // The texts of the slots read and not taken, by their position.
  std::unordered_map<uint32_t, Held> texts_ GUARDED_BY(mu_);
  size_t held_bytes_ GUARDED_BY(mu_) = 0;
  bool room_wanted_ GUARDED_BY(mu_) = false;  // the thread waits for held_bytes_ to fall
  Thread thread_;  // started last, once the members above exist
};

MetaCache::MetaCache(size_t read_ahead_bytes) : read_ahead_bytes_(read_ahead_bytes) {}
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

MetaCache::Entry* MetaCache::FindEntry(Folder& folder, std::string_view name) {
  if (!folder.files.empty()) {
    const auto it = folder.files.find(name);
    if (it != folder.files.end()) return &it->second;
  }
  if (folder.records == nullptr && folder.records_ahead != nullptr) {
    // Taken once listed, without waiting for it: names asked before go into
    // `files` and stay there.
    folder.records = folder.records_ahead->RecordsIfListed();
    if (folder.records != nullptr) folder.record_entries.resize(folder.records->size());
  }
  if (folder.records != nullptr) {
    if (const std::optional<size_t> at = folder.records->Find(name)) {
      return &folder.record_entries[*at];
    }
  }
  return nullptr;
}

MetaCache::Entry& MetaCache::EntryOf(Folder& folder, std::string_view name) {
  static_assert(sizeof(Entry) == 16, "an entry per listed record stays small");
  if (Entry* e = FindEntry(folder, name)) return *e;
  return folder.files.emplace(std::string(name), Entry()).first->second;
}

bool MetaCache::Exists(Folder& folder, std::string_view name, Entry& e) {
  if (!e.has(Entry::kExistsKnown)) {
    bool exists = false;
    if (folder.listed && !e.has(Entry::kChanged)) {
      exists = folder.listing.Contains(name);
    } else {
      FileInfo info;
      exists = env().Stat(std::string(folder.dir).append(name), &info) == 0 && !info.is_dir;
    }
    e.set(Entry::kExists, exists);
    e.set(Entry::kExistsKnown, true);
  }
  return e.has(Entry::kExists);
}

bool MetaCache::Exists(Folder& folder, std::string_view name) {
  // A listed folder answers for the files the cycle has no entry of
  // without making one: a pass over thousands of held files keeps no
  // entry per file.
  if (folder.listed) {
    Entry* e = FindEntry(folder, name);
    return e == nullptr ? folder.listing.Contains(name) : Exists(folder, name, *e);
  }
  return Exists(folder, name, EntryOf(folder, name));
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
  ends_.clear();
  size_t bytes = 0, count = 0;
  for (const DirEntry& d : entries) {
    if (d.is_dir || (d.broken_link && !links_to_nothing)) continue;
    bytes += d.name.size();
    ++count;
  }
  text_.reserve(bytes);
  ends_.reserve(count);
  for (const DirEntry& d : entries) {
    if (d.is_dir || (d.broken_link && !links_to_nothing)) continue;
    // A name is at most 255 bytes, and a listing that outgrows the
    // offsets is kept no further than they reach.
    if (text_.size() + d.name.size() > UINT32_MAX) break;
    text_ += d.name;
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }
  // Names beyond what the index counts are not found: a record the
  // read-ahead does not find is read by the cycle itself.
  index_.Build(ends_.size(), [this](size_t i) { return (*this)[i]; });
}

void MetaCache::Names::Assign(const NameList& listed, bool links_to_nothing) {
  const auto kept = [&listed, links_to_nothing](size_t i) {
    const NameList::Kind kind = listed.kind(i);
    return kind != NameList::Kind::kDir &&
           (links_to_nothing || kind != NameList::Kind::kLinkToNothing);
  };
  text_.clear();
  ends_.clear();
  size_t bytes = 0, count = 0;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!kept(i)) continue;
    bytes += listed.name(i).size();
    ++count;
  }
  text_.reserve(bytes);
  ends_.reserve(count);
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!kept(i)) continue;
    text_ += listed.name(i);  // the list's offsets reach past it: so do these
    ends_.push_back(static_cast<uint32_t>(text_.size()));
  }
  index_.Build(ends_.size(), [this](size_t i) { return (*this)[i]; });
}

std::optional<size_t> MetaCache::Names::Find(std::string_view name) const {
  return index_.Find(name, [this](size_t i) { return (*this)[i]; });
}

bool MetaCache::Listed(const std::string& dir) { return FolderOf(dir).listed; }

void MetaCache::ListFolder(const std::string& dir) {
  if (dir.empty() || dir.back() != '/') return;
  NameList listed;
  Folder& folder = FolderOf(dir);
  int rc = 0;
  if (ReadAhead* ahead = std::exchange(folder.listing_ahead, nullptr)) {
    rc = ahead->TakeFolderListing(&listed);
  } else {
    rc = env().ListNames(dir, "*", &listed);
  }
  if (rc == 0) ApplyListing(folder, listed);
}

void MetaCache::ApplyListing(Folder& folder, const NameList& listed) {
  folder.listing.Assign(listed, false);
  folder.subdirs.clear();
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed.kind(i) == NameList::Kind::kDir) folder.subdirs.emplace_back(listed.name(i));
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
  aheads_.push_back(std::make_unique<ReadAhead>(dir, read_ahead_bytes_));
  meta.records_ahead = aheads_.back().get();
  FolderOf(dir).listing_ahead = aheads_.back().get();
}

size_t MetaCache::ReadAheadHeld() {
  size_t held = 0;
  for (const std::unique_ptr<ReadAhead>& ahead : aheads_) held += ahead->held_bytes();
  return held;
}

const MetaCache::Names* MetaCache::ListedRecords(const std::string& dir) {
  Folder& meta = MetaFolderOf(dir);
  return meta.records_ahead != nullptr ? &meta.records_ahead->Records() : nullptr;
}

const MetaCache::Record& MetaCache::Find(std::string_view path) { return Load(path); }

const MetaCache::Record& MetaCache::RecordOf(std::string_view dir, std::string_view name) {
  Folder& meta = MetaFolderOf(dir);
  return Whole(meta, Join({name, ContentFolder::kMetaSuffix}));
}

const MetaCache::Record& MetaCache::MetaRecordOf(std::string_view dir, std::string_view meta_name) {
  return Whole(MetaFolderOf(dir), meta_name);
}

MetaCache::Digest MetaCache::DigestOf(std::string_view dir, std::string_view name) {
  Folder& meta = MetaFolderOf(dir);
  return DigestIn(meta, Join({name, ContentFolder::kMetaSuffix}));
}

MetaCache::Digest MetaCache::MetaDigestOf(std::string_view dir, std::string_view meta_name) {
  return DigestIn(MetaFolderOf(dir), meta_name);
}

std::string_view MetaCache::Join(std::initializer_list<std::string_view> parts) {
  scratch_.clear();
  for (std::string_view part : parts) scratch_ += part;
  return scratch_;
}

MetaCache::Record& MetaCache::Load(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  return Whole(FolderOf(dir), name);
}

MetaCache::Record& MetaCache::Whole(Folder& folder, std::string_view name) {
  auto it = folder.whole.find(name);
  if (it != folder.whole.end() && it->second.text_known_) return it->second;
  if (it == folder.whole.end()) {
    // The record held whole before is kept as its digest, unless the
    // cycle changed it; its place takes this one.
    Map<Record>::node_type place;
    if (!folder.open.empty() && folder.open != name) {
      const auto open = folder.whole.find(folder.open);
      if (open != folder.whole.end() && !open->second.changed_ && !open->second.kept_) {
        place = folder.whole.extract(open);
      }
    }
    if (place.empty()) {
      it = folder.whole.emplace(std::string(name), Record()).first;
    } else {
      place.key().assign(name);
      place.mapped() = Record();
      it = folder.whole.insert(std::move(place)).position;
    }
  }
  folder.open.assign(name);
  Record& r = it->second;
  Entry& e = EntryOf(folder, name);
  r.exists_known_ = e.has(Entry::kExistsKnown);
  r.exists_ = e.has(Entry::kExists);
  r.changed_ = e.has(Entry::kChanged);
  ReadText(folder, name, r);
  Summarize(r, e);
  r.kept_ = e.has(Entry::kWhole);
  return r;
}

MetaCache::Digest MetaCache::DigestIn(Folder& folder, std::string_view name) {
  Entry& e = EntryOf(folder, name);
  if (!e.has(Entry::kRead) || e.has(Entry::kWhole)) {
    // Read for its digest only: the text goes with the next read. One
    // whose digest does not fit is kept whole for the cycle.
    const auto it = folder.whole.find(name);
    if (it != folder.whole.end() && it->second.text_known_) return DigestOfRecord(it->second);
    Record& r = scratch_record_;
    r = Record();
    r.exists_known_ = e.has(Entry::kExistsKnown);
    r.exists_ = e.has(Entry::kExists);
    r.changed_ = e.has(Entry::kChanged);
    ReadText(folder, name, r);
    Summarize(r, e);
    if (e.has(Entry::kWhole)) {
      r.kept_ = true;
      Record& kept = folder.whole.insert_or_assign(std::string(name), std::move(r)).first->second;
      return DigestOfRecord(kept);
    }
  }
  Digest d;
  d.exists_ = e.has(Entry::kExists);
  d.damaged_ = e.has(Entry::kDamaged);
  d.arrived_ = e.has(Entry::kArrived);
  d.network_ = e.network == 0 ? std::string_view() : std::string_view(*networks_[e.network - 1]);
  d.revision_ = e.revision;
  if (e.has(Entry::kKillDate)) d.kill_date_ = e.kill_date;
  return d;
}

MetaCache::Digest MetaCache::DigestOfRecord(const Record& r) {
  Digest d;
  d.exists_ = r.exists_;
  d.damaged_ = r.damaged();
  d.arrived_ = !r.Text(RecordKey::downloaded).empty();
  // Kept for the cycle, as the networks of digests are.
  const uint32_t number = NetworkNumber(r.network());
  d.network_ = number == 0 ? std::string_view() : std::string_view(*networks_[number - 1]);
  d.revision_ = r.revision();
  d.kill_date_ = r.KillDate();
  return d;
}

uint32_t MetaCache::NetworkNumber(std::string_view name) {
  if (name.empty()) return 0;
  const auto it = network_numbers_.find(name);
  if (it != network_numbers_.end()) return it->second;
  networks_.push_back(std::make_unique<std::string>(name));
  const auto number = static_cast<uint32_t>(networks_.size());
  network_numbers_.emplace(std::string(name), number);
  return number;
}

void MetaCache::Summarize(const Record& r, Entry& e) {
  const bool changed = e.has(Entry::kChanged);
  e = Entry();
  e.set(Entry::kChanged, changed);
  e.set(Entry::kExistsKnown, r.exists_known_);
  e.set(Entry::kExists, r.exists_);
  if (!r.text_known_) return;
  e.set(Entry::kRead, true);
  e.set(Entry::kDamaged, r.damaged());
  e.set(Entry::kArrived, !r.Text(RecordKey::downloaded).empty());
  if (const std::optional<int64_t> kill = r.KillDate()) {
    e.set(Entry::kKillDate, true);
    e.kill_date = *kill;
  }
  const int64_t revision = r.revision();
  const uint32_t network = NetworkNumber(r.network());
  if (revision < INT32_MIN || revision > INT32_MAX || network > UINT16_MAX) {
    e.set(Entry::kWhole, true);
    return;
  }
  e.revision = static_cast<int32_t>(revision);
  e.network = static_cast<uint16_t>(network);
}

void MetaCache::ReadText(Folder& folder, std::string_view name, Record& r) {
  // Read through the folder opened once, so that each file costs no walk
  // of the whole path; by its path when the folder cannot be opened.
  if (!folder.reader_tried && !folder.dir.empty()) {
    folder.reader_tried = true;
    if (env().OpenDirReader(folder.dir, &folder.reader) != 0) folder.reader.reset();
  }
  name_.assign(name);
  int rc = 0;
  if (folder.records_ahead == nullptr || !folder.records_ahead->Take(name, &r.text_, &rc)) {
    rc = folder.reader != nullptr
             ? folder.reader->ReadFile(name_, &r.text_, RecordValues::kReadBytes)
             : ReadWholeFile(folder.dir + name_, &r.text_, RecordValues::kReadBytes);
  }
  if (rc != 0) r.text_.clear();
  r.read_error_ = rc == ENOENT || rc == ENOTDIR ? 0 : rc;
  if (rc == 0 || rc == ENOENT || rc == ENOTDIR) {
    // The open answered what a stat would have.
    r.exists_ = rc == 0;
    r.exists_known_ = true;
  } else if (!r.exists_known_) {
    FileInfo info;
    r.exists_ = env().Stat(folder.dir + name_, &info) == 0 && !info.is_dir;
    r.exists_known_ = true;
  }
  r.text_known_ = true;
  r.Split();
}

int MetaCache::MakeDirs(const std::string& dir) {
  Folder& folder = FolderOf(dir);
  if (folder.made) return 0;
  const int rc = env().MkDirs(dir);
  if (rc != 0 && rc != EEXIST) return rc;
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
  return 0;
}

int MetaCache::MakeMetaDir(std::string_view dir) {
  Folder& meta = MetaFolderOf(dir);
  return meta.made ? 0 : MakeDirs(std::string(meta.dir));
}

void MetaCache::Wrote(std::string_view path, std::string_view text) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  if (folder.records_ahead != nullptr) folder.records_ahead->Drop(name);
  // Kept whole for the cycle: until its write is committed, the disk holds
  // the record as it was.
  auto it = folder.whole.find(name);
  if (it == folder.whole.end()) it = folder.whole.emplace(std::string(name), Record()).first;
  Record& r = it->second;
  r.exists_known_ = r.exists_ = true;
  r.text_known_ = true;
  r.changed_ = true;
  changed_any_ = true;
  r.read_error_ = 0;
  r.SetText(text);
  Entry& e = EntryOf(folder, name);
  e.set(Entry::kChanged, true);
  Summarize(r, e);
}

void MetaCache::Forget(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  if (folder.records_ahead != nullptr) folder.records_ahead->Drop(name);
  // A record handed out whole stays valid, empty until asked for again.
  if (const auto it = folder.whole.find(name); it != folder.whole.end()) {
    it->second = Record();
    it->second.changed_ = true;
  }
  Entry& e = EntryOf(folder, name);
  e = Entry();
  e.set(Entry::kChanged, true);  // asked for again, not answered from a listing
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
    const ContentChange change(path);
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
    const ContentChange change(path);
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
  const ContentChange change(meta_path);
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

// The record cache: files, listings and records as one account cycle knows
// them.
#include "metadata/meta_cache.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "metadata/read_ahead.h"

namespace doz {
namespace {

// Splits a path into its folder (up to and with its last '/') and name.
std::pair<std::string_view, std::string_view> FolderAndName(std::string_view path) {
  // Splitting at the last '/' keeps the slash with the folder, so "a/b/c" gives folder "a/b/" and
  // name "c"; a path without a slash gives an empty folder and the whole path as the name.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

// The byte budget is handed to each FolderReadAhead that StartReadingRecords makes.
MetaCache::MetaCache(size_t read_ahead_bytes) : read_ahead_bytes_(read_ahead_bytes) {}
MetaCache::~MetaCache() = default;
MetaCache::Folder::Folder() = default;
MetaCache::Folder::~Folder() = default;

// A read error other than a missing file always counts as damage. A record not on disk, or whose
// text was never read, is not damaged. A read text is damaged when it is empty, or when it is
// shorter than kReadBytes and ends in neither '\n' nor '\r', taken as cut off: a 40-byte text
// ending in "kill" is damaged. A text of kReadBytes or more is not judged by its last character,
// since the read stops there.
bool MetaCache::Record::damaged() const {
  if (read_error_ != 0) return true;
  if (!exists_ || !text_known_) return false;
  return text_.empty() ||
         (text_.size() < kReadBytes && text_.back() != '\n' && text_.back() != '\r');
}

// The two folders asked for last are checked first; otherwise folders_ is searched from its newest
// end, and a new Folder is made when none matches. Folders are held by unique_ptr, so the
// references handed out and the last/previous pointers stay valid while the vector grows.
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
  // The old last becomes previous before last is set, so asking for the previous folder swaps the
  // two and a pass that alternates between two folders never scans.
  previous_folder_ = last_folder_;
  return *(last_folder_ = found);
}

MetaCache::Folder& MetaCache::MetaFolderOf(std::string_view dir) {
  // A '/' is added only when `dir` lacks one, so "x" and "x/" lead to the same folder
  // "x/<kMetaDirName>/". The joined text lives in scratch_, and FolderOf copies it into a new
  // folder's `dir` before any later Join overwrites it.
  return FolderOf(Join({dir, dir.ends_with('/') ? "" : "/", ContentFolder::kMetaDirName, "/"}));
}

// The names asked for before are looked up in `files` first, then in the META listing of the
// read-ahead, whose entries sit in record_entries at the index the listing's Find gives. Null when
// neither knows the name.
MetaCache::Entry* MetaCache::FindEntry(Folder& folder, std::string_view name) {
  if (!folder.files.empty()) {
    const auto it = folder.files.find(name);
    if (it != folder.files.end()) return &it->second;
  }
  if (folder.records == nullptr && folder.records_ahead != nullptr) {
    // Taken once listed, without waiting for it: names asked before go into
    // `files` and stay there.
    folder.records = folder.records_ahead->RecordsIfListed();
    // One entry per listed record, by index, so a listed record costs no map node.
    if (folder.records != nullptr) folder.record_entries.resize(folder.records->size());
  }
  if (folder.records != nullptr) {
    if (const std::optional<size_t> at = folder.records->Find(name)) {
      return &folder.record_entries[*at];
    }
  }
  return nullptr;
}

// An unknown name gets an entry in `files`, which FindEntry checks first from then on, so later
// calls return that same entry.
MetaCache::Entry& MetaCache::EntryOf(Folder& folder, std::string_view name) {
  static_assert(sizeof(Entry) == 16, "an entry per listed record stays small");
  if (Entry* e = FindEntry(folder, name)) return *e;
  return folder.files.emplace(std::string(name), Entry()).first->second;
}

namespace {

// True when the listing `listed` names a file `name` (no directory, no
// link to nothing).
bool ListsFile(const NameList& listed, std::string_view name) {
  // A missing name, a directory or a link to nothing all count as no file.
  const std::optional<size_t> at = listed.Find(name);
  if (!at) return false;
  const NameList::Kind kind = listed.kind(*at);
  return kind != NameList::Kind::kDir && kind != NameList::Kind::kLinkToNothing;
}

}  // namespace

// The answer is cached in the entry through kExistsKnown. The listing is trusted only while the
// cycle has not changed this name (kChanged); otherwise the disk is asked with a stat, and a
// directory counts as absent.
bool MetaCache::Exists(Folder& folder, std::string_view name, Entry& e) {
  if (!e.has(Entry::kExistsKnown)) {
    bool exists = false;
    if (folder.listed && !e.has(Entry::kChanged)) {
      exists = ListsFile(folder.listing, name);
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
    // An entry already made keeps its own cached or changed answer, which may differ from the
    // listing.
    return e == nullptr ? ListsFile(folder.listing, name) : Exists(folder, name, *e);
  }
  return Exists(folder, name, EntryOf(folder, name));
}

bool MetaCache::Exists(std::string_view path) {
  owner_.AssertOnOwnerThread();
  const auto [dir, name] = FolderAndName(path);
  // The path is split into its folder and name.
  return Exists(FolderOf(dir), name);
}

bool MetaCache::Holds(std::string_view dir, std::string_view name) {
  owner_.AssertOnOwnerThread();
  // A '/' is added when `dir` lacks one, so "x" and "x/" name the same folder.
  return Exists(FolderOf(dir.ends_with('/') ? dir : Join({dir, "/"})), name);
}

bool MetaCache::Listed(const std::string& dir) {
  owner_.AssertOnOwnerThread();
  return FolderOf(dir).listed;
}

void MetaCache::ListFolder(const std::string& dir) {
  owner_.AssertOnOwnerThread();
  // A directory not ending in '/' is ignored, matching the folder keys that FolderAndName makes.
  if (dir.empty() || dir.back() != '/') return;
  NameList listed;
  Folder& folder = FolderOf(dir);
  int rc = 0;
  // The listing the read-ahead made is taken once; exchange clears the pointer, so a second call
  // lists the disk again. When the listing fails the folder keeps whatever it had, listed or not.
  if (FolderReadAhead* ahead = std::exchange(folder.listing_ahead, nullptr)) {
    rc = ahead->TakeFolderListing(&listed);
  } else {
    rc = env().ListNames(dir, "*", &listed);
  }
  if (rc == 0) ApplyListing(folder, std::move(listed));
}

// Subdirs are rebuilt from the listing's directories, and the index is built so that Find answers
// by name.
void MetaCache::ApplyListing(Folder& folder, NameList listed) {
  folder.subdirs.clear();
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed.kind(i) == NameList::Kind::kDir) folder.subdirs.emplace_back(listed.name(i));
  }
  folder.listing = std::move(listed);
  folder.listing.BuildIndex();
  folder.listed = true;
}

std::vector<std::string> MetaCache::ContentDirsOf(const std::string& dir) {
  owner_.AssertOnOwnerThread();
  Folder& folder = FolderOf(dir);
  // An unlisted folder falls back on ContentDirs, which reads the disk.
  if (!folder.listed) return ContentDirs(dir);
  return ContentDirsAmong(dir, folder.subdirs);
}

// One read-ahead per directory serves both the records of its META folder and the listing of the
// folder itself; a second call for the same directory does nothing. aheads_ owns them for the
// cycle.
void MetaCache::StartReadingRecords(const std::string& dir) {
  owner_.AssertOnOwnerThread();
  if (dir.empty() || dir.back() != '/') return;
  Folder& meta = MetaFolderOf(dir);
  if (meta.records_ahead != nullptr) return;
  aheads_.push_back(std::make_unique<FolderReadAhead>(dir, read_ahead_bytes_));
  meta.records_ahead = aheads_.back().get();
  FolderOf(dir).listing_ahead = aheads_.back().get();
}

size_t MetaCache::ReadAheadBytes() {
  owner_.AssertOnOwnerThread();
  size_t bytes = 0;
  // The sum over all read-aheads of the bytes read but not yet taken.
  for (const std::unique_ptr<FolderReadAhead>& ahead : aheads_) bytes += ahead->waiting_bytes();
  return bytes;
}

const NameList* MetaCache::ListedRecords(const std::string& dir) {
  owner_.AssertOnOwnerThread();
  Folder& meta = MetaFolderOf(dir);
  // Null until StartReadingRecords has been called for `dir`.
  return meta.records_ahead != nullptr ? &meta.records_ahead->Records() : nullptr;
}

const MetaCache::Record& MetaCache::Find(std::string_view path) {
  owner_.AssertOnOwnerThread();
  return Load(path);
}

const MetaCache::Record& MetaCache::RecordOf(std::string_view dir, std::string_view name) {
  owner_.AssertOnOwnerThread();
  Folder& meta = MetaFolderOf(dir);
  // MetaFolderOf is done with scratch_ before this Join overwrites it; the record's file name is
  // the content name followed by kMetaSuffix.
  return Whole(meta, Join({name, ContentFolder::kMetaSuffix}));
}

const MetaCache::Record& MetaCache::MetaRecordOf(std::string_view dir, std::string_view meta_name) {
  owner_.AssertOnOwnerThread();
  return Whole(MetaFolderOf(dir), meta_name);
}

MetaCache::Digest MetaCache::DigestOf(std::string_view dir, std::string_view name) {
  owner_.AssertOnOwnerThread();
  Folder& meta = MetaFolderOf(dir);
  return DigestIn(meta, Join({name, ContentFolder::kMetaSuffix}));
}

MetaCache::Digest MetaCache::MetaDigestOf(std::string_view dir, std::string_view meta_name) {
  owner_.AssertOnOwnerThread();
  return DigestIn(MetaFolderOf(dir), meta_name);
}

// The view returned reads scratch_, so it holds only until the next Join.
std::string_view MetaCache::Join(std::initializer_list<std::string_view> parts) {
  scratch_.clear();
  for (std::string_view part : parts) scratch_ += part;
  return scratch_;
}

MetaCache::Record& MetaCache::Load(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  return Whole(FolderOf(dir), name);
}

// A record whose text is known is returned as it is. Otherwise the slot of the folder's last
// opened record is reused when the cycle neither changed it nor marked it kept, so an unchanged
// record handed out before then reads the new one. An existing slot with unknown text, as Forget
// leaves it, is filled in place.
MetaCache::Record& MetaCache::Whole(Folder& folder, std::string_view name) {
  auto it = folder.whole.find(name);
  if (it != folder.whole.end() && it->second.text_known_) return it->second;
  if (it == folder.whole.end()) {
    // The record kept whole before is kept as its digest, unless the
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
  // The existence known to the entry is copied in so that ReadText need not stat again; Summarize
  // then writes the read result back into the entry.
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

// A record already read whose digest fits in its entry is answered from the entry alone; the first
// read, or one marked kWhole, goes through the text.
MetaCache::Digest MetaCache::DigestIn(Folder& folder, std::string_view name) {
  Entry& e = EntryOf(folder, name);
  if (!e.has(Entry::kRead) || e.has(Entry::kWhole)) {
    // Read for its digest only: the text goes with the next read. One
    // whose digest does not fit is kept whole for the cycle.
    const auto it = folder.whole.find(name);
    if (it != folder.whole.end() && it->second.text_known_) return DigestOfRecord(it->second);
    // Read into scratch_record_, which the next digest read overwrites; only a record whose digest
    // does not fit is moved into `whole`.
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
  // Network number 0 means no network; number n is networks_[n - 1].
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

// Numbers start at 1, since 0 stands for an empty name: the first network met gets 1 and sits at
// networks_[0]. The names are held by unique_ptr, so the views that digests hold stay valid while
// the vector grows.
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
  // kChanged survives the reset, so a changed name keeps being asked of the disk rather than the
  // listing.
  const bool changed = e.has(Entry::kChanged);
  e = Entry();
  e.set(Entry::kChanged, changed);
  e.set(Entry::kExistsKnown, r.exists_known_);
  e.set(Entry::kExists, r.exists_);
  // A record whose text was never read leaves only its existence in the entry.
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
  // The entry holds the revision in 32 bits and the network number in 16: a revision of
  // 3,000,000,000, or a 65,536th network, marks the record kWhole, kept in full instead.
  if (revision < INT32_MIN || revision > INT32_MAX || network > UINT16_MAX) {
    e.set(Entry::kWhole, true);
    return;
  }
  e.revision = static_cast<int32_t>(revision);
  e.network = static_cast<uint16_t>(network);
}

// The folder's reader is opened at most once; MakeDirs clears reader_tried so that a folder made
// later is opened again.
void MetaCache::ReadText(Folder& folder, std::string_view name, Record& r) {
  // Read through the folder opened once, so that each file costs no walk
  // of the whole path; by its path when the folder cannot be opened.
  if (!folder.reader_tried && !folder.dir.empty()) {
    folder.reader_tried = true;
    if (env().OpenDirReader(folder.dir, &folder.reader) != 0) folder.reader.reset();
  }
  name_.assign(name);
  int rc = 0;
  // The read-ahead's copy is taken first, then the folder's reader, and the path when the folder
  // could not be opened; each reads at most kReadBytes.
  if (folder.records_ahead == nullptr || !folder.records_ahead->Take(name, &r.text_, &rc)) {
    rc = folder.reader != nullptr
             ? folder.reader->ReadFile(name_, &r.text_, RecordValues::kReadBytes)
             : ReadWholeFile(folder.dir + name_, &r.text_, RecordValues::kReadBytes);
  }
  if (rc != 0) r.text_.clear();
  // A missing file or folder is not an error, only absence; any other error leaves the text empty
  // and read_error_ set, which damaged() reports.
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
  owner_.AssertOnOwnerThread();
  Folder& folder = FolderOf(dir);
  // A folder made once is not made again; EEXIST counts as success.
  if (folder.made) return 0;
  const int rc = env().MkDirs(dir);
  if (rc != 0 && rc != EEXIST) return rc;
  folder.made = true;
  // A listed folder learns of each directory made in it.
  for (const std::unique_ptr<Folder>& f : folders_) {
    // Each listed folder above `dir` learns the first component below it: for a folder "/c/" and
    // dir "/c/NET/META/", the rest is "NET/META/" and the child is "NET".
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
  owner_.AssertOnOwnerThread();
  Folder& meta = MetaFolderOf(dir);
  // The folder's name is copied first, since MakeDirs looks it up again through FolderOf.
  return meta.made ? 0 : MakeDirs(std::string(meta.dir));
}

void MetaCache::Wrote(std::string_view path, std::string_view text) {
  owner_.AssertOnOwnerThread();
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  // The read-ahead's copy is dropped, so the old text is never taken after this write.
  if (folder.records_ahead != nullptr) folder.records_ahead->Drop(name);
  // Kept whole for the cycle: until its write is committed, the disk holds
  // the record as it was.
  auto it = folder.whole.find(name);
  if (it == folder.whole.end()) it = folder.whole.emplace(std::string(name), Record()).first;
  Record& r = it->second;
  r.exists_known_ = r.exists_ = true;
  r.text_known_ = true;
  // Marking it changed keeps Whole from reusing its slot and makes Exists ask the disk rather than
  // the listing.
  r.changed_ = true;
  changed_any_ = true;
  r.read_error_ = 0;
  r.SetText(text);
  Entry& e = EntryOf(folder, name);
  e.set(Entry::kChanged, true);
  Summarize(r, e);
}

void MetaCache::Forget(std::string_view path) {
  owner_.AssertOnOwnerThread();
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  if (folder.records_ahead != nullptr) folder.records_ahead->Drop(name);
  // A record handed out whole stays valid, empty until asked for again.
  if (const auto it = folder.whole.find(name); it != folder.whole.end()) {
    // The node stays, so a reference handed out before still points at a record, now reset; the
    // next Whole reads it again.
    it->second = Record();
    it->second.changed_ = true;
  }
  Entry& e = EntryOf(folder, name);
  // The entry loses its cached existence and digest, so the next question goes to the disk.
  e = Entry();
  e.set(Entry::kChanged, true);  // asked for again, not answered from a listing
  changed_any_ = true;
}

std::string ReadMetaValue(const std::string& meta_path, RecordKey key, MetaCache* cache) {
  return ReadMetaValue(meta_path, NameOf(key), cache);
}

std::string ReadMetaValue(const std::string& meta_path, std::string_view key, MetaCache* cache) {
  // A missing value, or a missing record, reads as an empty string; without a cache, a local one
  // serves this single read.
  if (cache != nullptr) return std::string(cache->Value(meta_path, key).value_or(""));
  MetaCache local;
  return std::string(local.Value(meta_path, key).value_or(""));
}

}  // namespace doz

// Metadata files: reading, writing, and the create-or-update step run for
// every ordinary delivery of an inbox.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/number.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "metadata/audio_length.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "platform/thread.h"

namespace doz {
namespace {

constexpr size_t kMetaReadBytes = 2048;
constexpr size_t kMetaValueChars = 255;

}  // namespace

namespace {

// Calls visit(key, value) for each line of a record that has a key, in
// order, until it returns false: lines end at CR or LF, the key is what
// comes before the line's first '=', and the value is cut where every
// reader cuts it.
template <typename Visit>
void ForEachMetaLine(std::string_view text, Visit visit) {
  size_t line = 0;
  while (line < text.size()) {
    // Scanned byte by byte: find_first_of would make a call per byte.
    size_t end = line;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    const std::string_view l = text.substr(line, end - line);
    if (const size_t eq = l.find('='); eq != std::string_view::npos && eq > 0) {
      if (!visit(l.substr(0, eq), l.substr(eq + 1, kMetaValueChars))) return;
    }
    line = end + 1;
  }
}

}  // namespace

void MetaViewsIn(std::string_view text, std::span<const std::string_view> keys,
                 std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  size_t missing = std::min(keys.size(), values.size());
  // The first line with a key gives its value.
  ForEachMetaLine(text, [&](std::string_view key, std::string_view value) {
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i) {
      if (!values[i] && keys[i] == key) {
        values[i] = value;
        --missing;
      }
    }
    return missing > 0;
  });
}

std::vector<std::optional<std::string>> MetaValuesIn(std::string_view text,
                                                     std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string_view>> views(keys.size());
  MetaViewsIn(text, keys, views);
  std::vector<std::optional<std::string>> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (views[i]) values[i].emplace(*views[i]);
  }
  return values;
}

std::optional<std::string> MetaValueIn(std::string_view text, std::string_view key) {
  return std::move(MetaValuesIn(text, std::span<const std::string_view>(&key, 1))[0]);
}

namespace {

// A value is one line: anything from its first line end on is dropped, so a
// text from a server cannot add lines to the file; and it is cut where the
// reader cuts it, so a long one cannot push the keys after it out of the
// part of the file that is read.
std::string OneLine(const std::string& value) {
  return CutTo(value.substr(0, value.find_first_of("\r\n")), kMetaValueChars);
}

}  // namespace

bool IsUpgradeName(std::string_view fname) {
  return fname.substr(0, sizeof(kUpgradePrefix) - 1) == kUpgradePrefix;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxPlainNameBytes ||
      name == ContentFolder::kMetaDirName || name == ContentFolder::kPartialDirName) {
    return false;
  }
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string PrintableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::string MetaFilePath(const std::string& dir, const std::string& name) {
  return ContentFolder(dir).MetaFile(name);
}

std::string ContentDir(const AccountRecord& account) { return ContentFolder::Of(account).dir(); }

std::optional<std::string> ReadMetaText(const std::string& meta_path, int* error) {
  std::string text;
  const int rc = ReadWholeFile(meta_path, &text, kMetaReadBytes);
  if (error != nullptr) *error = rc == ENOENT || rc == ENOTDIR ? 0 : rc;
  if (rc == ENOENT || rc == ENOTDIR) return std::nullopt;
  if (rc != 0) text.clear();
  return text;
}

std::optional<std::string> ReadMetaText(DirReader& meta_dir, const std::string& meta_name,
                                        int* error) {
  std::string text;
  const int rc = meta_dir.ReadFile(meta_name, &text, kMetaReadBytes);
  if (error != nullptr) *error = rc == ENOENT || rc == ENOTDIR ? 0 : rc;
  if (rc == ENOENT || rc == ENOTDIR) return std::nullopt;
  if (rc != 0) text.clear();
  return text;
}

int64_t MetaNumber(std::string_view text) { return LeadingInt64(text); }

std::string MetaSecondsText(float secs) {
  return secs > 0 ? DecimalText(static_cast<double>(secs)) : std::string();
}

namespace {

// The keys every record has, in the order they are written.
constexpr std::array<std::string_view, 10> kRecordKeys = {
    "filename", "isci", "duedate", "killdate", "revision",
    "status",   "downloaded", "network", "secs", "title"};

// The place of `key` in kRecordKeys, -1 for another key: by length first,
// which at most three keys share. Asked several times per delivery.
constexpr int RecordKeyIndex(std::string_view key) {
  switch (key.size()) {
    case 4: return key == "isci" ? 1 : key == "secs" ? 8 : -1;
    case 5: return key == "title" ? 9 : -1;
    case 6: return key == "status" ? 5 : -1;
    case 7: return key == "duedate" ? 2 : key == "network" ? 7 : -1;
    case 8: return key == "filename" ? 0 : key == "killdate" ? 3 : key == "revision" ? 4 : -1;
    case 10: return key == "downloaded" ? 6 : -1;
    default: return -1;
  }
}
static_assert([] {
  for (size_t i = 0; i < kRecordKeys.size(); ++i) {
    if (RecordKeyIndex(kRecordKeys[i]) != static_cast<int>(i)) return false;
  }
  return RecordKeyIndex("size") == -1 && RecordKeyIndex("titles") == -1;
}(), "RecordKeyIndex finds each key of kRecordKeys at its place");

}  // namespace

std::optional<std::string_view> MetaCache::Record::Value(std::string_view key) const {
  if (const int i = RecordKeyIndex(key); i >= 0) {
    const Span span = values_[static_cast<size_t>(i)];
    if (span.size == kAbsent) return std::nullopt;
    return std::string_view(text_).substr(span.at, span.size);
  }
  std::optional<std::string_view> value;  // a key no record is written with
  ForEachMetaLine(text_, [&](std::string_view k, std::string_view v) {
    if (k == key) value = v;
    return !value;
  });
  return value;
}

bool MetaCache::Record::damaged() const {
  if (read_error_ != 0) return true;
  if (!exists_ || !text_known_) return false;
  return text_.empty() ||
         (text_.size() < kMetaReadBytes && text_.back() != '\n' && text_.back() != '\r');
}

namespace {

// Splits a path into its folder (up to and with its last '/') and name.
std::pair<std::string_view, std::string_view> FolderAndName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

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

MetaCache::Record& MetaCache::Entry(Folder& folder, std::string_view name) {
  auto it = folder.files.find(name);
  if (it == folder.files.end()) it = folder.files.emplace(std::string(name), Record()).first;
  return it->second;
}

MetaCache::Record& MetaCache::Entry(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  return Entry(FolderOf(dir), name);
}

namespace {

// Where the values of kRecordKeys lie in a record's text: the first line
// with a key gives its value, as MetaValuesIn reads it. A record's text is
// at most 2,048 bytes, so an offset fits.
template <typename Span>
void SplitValues(std::string_view text, std::array<Span, kRecordKeys.size()>* values) {
  values->fill(Span());
  size_t missing = values->size();
  ForEachMetaLine(text, [&](std::string_view key, std::string_view value) {
    if (const int i = RecordKeyIndex(key); i >= 0 && (*values)[static_cast<size_t>(i)].size == Span().size) {
      (*values)[static_cast<size_t>(i)] = {static_cast<uint16_t>(value.data() - text.data()),
                                           static_cast<uint16_t>(value.size())};
      --missing;
    }
    return missing > 0;
  });
}

}  // namespace

bool MetaCache::Exists(Folder& folder, std::string_view name, Record& e) {
  if (!e.exists_known_) {
    if (folder.listed && !e.changed_) {
      e.exists_ = e.in_listing_;
    } else {
      FileInfo info;
      e.exists_ = env().Stat(std::string(folder.dir).append(name), &info) == 0 && !info.is_dir;
    }
    e.exists_known_ = true;
  }
  return e.exists_;
}

bool MetaCache::Exists(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  return Exists(folder, name, Entry(folder, name));
}

bool MetaCache::Holds(std::string_view dir, std::string_view name) {
  Folder& folder = FolderOf(dir.ends_with('/') ? dir : Join({dir, "/"}));
  return Exists(folder, name, Entry(folder, name));
}

bool MetaCache::Listed(const std::string& dir) { return FolderOf(dir).listed; }

void MetaCache::ListFolder(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (dir.empty() || dir.back() != '/' || env().ListDirTypes(dir, "*", &entries) != 0) return;
  Folder& folder = FolderOf(dir);
  for (auto& [name, e] : folder.files) e.in_listing_ = false;
  folder.files.reserve(folder.files.size() + entries.size());
  folder.subdirs.clear();
  for (DirEntry& d : entries) {
    if (d.is_dir) {
      folder.subdirs.push_back(std::move(d.name));
    } else if (!d.broken_link) {
      Entry(folder, d.name).in_listing_ = true;
    }
  }
  folder.listed = true;
}

std::vector<std::string> MetaCache::ContentDirsOf(const std::string& dir) {
  Folder& folder = FolderOf(dir);
  if (!folder.listed) return ContentDirs(dir);
  return ContentDirsAmong(dir, folder.subdirs);
}

// Reads the records of one META directory on a thread of its own (see
// StartReadingRecords). Each record has a slot that either side claims
// with one compare-and-swap: the thread to read it, the cycle to take what
// the thread read, to read it itself, or to drop it once the cycle changed
// the file. So every record is read once, and nothing read before the
// cycle's own change is ever handed out after it.
class MetaCache::RecordReader {
 public:
  explicit RecordReader(std::string meta_dir) : meta_dir_(std::move(meta_dir)) {
    thread_ = StartThread("meta reader", [this] { Run(); });
  }
  ~RecordReader() {
    stop_.store(true);
    thread_.Join();
  }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // The records the thread found, once it has listed them. What the
  // thread failed with (an exception of the file system layer) is thrown
  // here, on the cycle's thread, as it would have been had the cycle made
  // the listing and reads itself.
  const std::vector<DirEntry>& Listed() {
    while (!listed_.load(std::memory_order_acquire)) std::this_thread::yield();
    if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
    return entries_;
  }
  // The record `name` as the thread read it (true, with its text and the
  // read's result); false when the caller is to read it itself.
  bool Take(std::string_view name, std::string* text, int* rc) {
    Slot* slot = Claim(name);
    if (slot == nullptr) return false;
    *text = std::move(slot->text);
    *rc = slot->rc;
    return true;
  }
  // The cycle changed the record `name`: what the thread read of it is
  // not handed out.
  void Drop(std::string_view name) { Claim(name); }

 private:
  enum State : int { kPending, kReading, kRead, kTaken };
  struct Slot {
    std::atomic<int> state{kPending};
    std::string text;  // the thread's while kReading, then the taker's
    int rc = 0;
  };

  // Marks the slot of `name` taken: the slot when the thread had read it,
  // null when there is none, it was taken before, or the thread had not
  // come to it (the caller reads the file itself).
  Slot* Claim(std::string_view name) {
    if (!listed_.load(std::memory_order_acquire)) return nullptr;
    const auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    Slot& slot = slots_[it->second];
    int state = slot.state.load(std::memory_order_acquire);
    while (true) {
      if (state == kTaken) return nullptr;
      if (state == kReading) {  // a read of a few microseconds
        std::this_thread::yield();
        state = slot.state.load(std::memory_order_acquire);
        continue;
      }
      if (slot.state.compare_exchange_weak(state, kTaken, std::memory_order_acq_rel)) {
        return state == kRead ? &slot : nullptr;
      }
    }
  }

  void Run() {
    try {
      if (env().ListDirTypes(meta_dir_, "*.meta", &entries_) != 0) entries_.clear();
      std::erase_if(entries_, [](const DirEntry& e) { return e.is_dir; });
      slots_ = std::make_unique<Slot[]>(entries_.size());
      index_.reserve(entries_.size());
      for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
    } catch (...) {
      // Nothing listed: the cycle reads every record itself.
      entries_.clear();
      index_.clear();
      slots_.reset();
      Fail(std::current_exception());
      listed_.store(true, std::memory_order_release);
      return;
    }
    listed_.store(true, std::memory_order_release);
    std::unique_ptr<DirReader> reader;
    for (size_t i = 0; i < entries_.size() && !stop_.load(std::memory_order_relaxed); ++i) {
      Slot& slot = slots_[i];
      int pending = kPending;
      if (!slot.state.compare_exchange_strong(pending, kReading, std::memory_order_acq_rel)) {
        continue;
      }
      try {
        if (reader == nullptr && env().OpenDirReader(meta_dir_, &reader) != 0) reader.reset();
        if (reader == nullptr) {  // the cycle reads them all
          slot.state.store(kPending, std::memory_order_release);
          return;
        }
        slot.rc = reader->ReadFile(entries_[i].name, &slot.text, kMetaReadBytes);
      } catch (...) {
        slot.state.store(kPending, std::memory_order_release);  // the cycle's to read
        Fail(std::current_exception());
        return;
      }
      slot.state.store(kRead, std::memory_order_release);
    }
  }

  void Fail(std::exception_ptr failure) {
    failure_ = std::move(failure);
    failed_.store(true, std::memory_order_release);
  }

  const std::string meta_dir_;
  std::atomic<bool> stop_{false};
  // Written by the thread before listed_ (or failed_) is set, and only
  // read after.
  std::atomic<bool> listed_{false};
  std::atomic<bool> failed_{false};
  std::exception_ptr failure_;
  std::vector<DirEntry> entries_;
  std::unordered_map<std::string_view, size_t> index_;  // name -> slot; views into entries_
  std::unique_ptr<Slot[]> slots_;
  Thread thread_;  // started last, once the members above exist
};

MetaCache::Folder::Folder() = default;
MetaCache::Folder::~Folder() = default;

void MetaCache::StartReadingRecords(const std::string& dir) {
  if (dir.empty()) return;
  Folder& meta = FolderOf(ContentFolder(dir).MetaDir());
  if (meta.ahead == nullptr) meta.ahead = std::make_unique<RecordReader>(meta.dir);
}

const std::vector<DirEntry>* MetaCache::ListedRecords(const std::string& dir) {
  Folder& meta = FolderOf(ContentFolder(dir).MetaDir());
  return meta.ahead != nullptr ? &meta.ahead->Listed() : nullptr;
}

bool MetaCache::ReadAhead(const std::string& dir) {
  if (!Listed(dir)) ListFolder(dir);
  return false;
}

const MetaCache::Record& MetaCache::Find(std::string_view path) { return Load(path); }

const MetaCache::Record& MetaCache::RecordOf(std::string_view dir, std::string_view name) {
  Folder& meta = FolderOf(Join({dir, dir.ends_with('/') ? "" : "/", ContentFolder::kMetaDirName, "/"}));
  const std::string_view meta_name = Join({name, ContentFolder::kMetaSuffix});
  Record& e = Entry(meta, meta_name);
  LoadText(meta, meta_name, e);
  return e;
}

const MetaCache::Record& MetaCache::MetaRecordOf(std::string_view dir, std::string_view meta_name) {
  Folder& meta = FolderOf(Join({dir, dir.ends_with('/') ? "" : "/", ContentFolder::kMetaDirName, "/"}));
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
  if (folder.ahead == nullptr || !folder.ahead->Take(name, &e.text_, &rc)) {
    rc = folder.reader != nullptr ? folder.reader->ReadFile(name_, &e.text_, kMetaReadBytes)
                                  : ReadWholeFile(folder.dir + name_, &e.text_, kMetaReadBytes);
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
  SplitValues(e.text_, &e.values_);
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
    if (!child.empty() && std::find(f->subdirs.begin(), f->subdirs.end(), child) == f->subdirs.end()) {
      f->subdirs.emplace_back(child);
    }
  }
  // A directory that could not be opened before it was made is opened again.
  if (folder.reader == nullptr) folder.reader_tried = false;
}

void MetaCache::MakeMetaDir(std::string_view dir) {
  const std::string_view meta =
      Join({dir, dir.ends_with('/') ? "" : "/", ContentFolder::kMetaDirName, "/"});
  if (!FolderOf(meta).made) MakeDirs(std::string(meta));
}

void MetaCache::Wrote(std::string_view path, std::string_view text) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  if (folder.ahead != nullptr) folder.ahead->Drop(name);
  Record& e = Entry(folder, name);
  e.exists_known_ = e.exists_ = true;
  e.text_known_ = true;
  e.changed_ = true;
  changed_any_ = true;
  e.read_error_ = 0;
  e.text_.assign(text.substr(0, kMetaReadBytes));
  SplitValues(e.text_, &e.values_);
}

void MetaCache::Forget(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  Folder& folder = FolderOf(dir);
  if (folder.ahead != nullptr) folder.ahead->Drop(name);
  Record& e = Entry(folder, name);
  e = Record();
  e.changed_ = true;  // asked for again, not answered from a listing
  changed_any_ = true;
}

void MetaCache::Deferred(const std::string& path, std::string tmp_path) {
  pending_[path] = std::move(tmp_path);
}

void MetaCache::DropWrite(const std::string& path) {
  auto it = pending_.find(path);
  if (it == pending_.end()) return;
  env().Unlink(it->second);
  pending_.erase(it);
  Forget(path);
}

std::vector<std::string> MetaCache::CommitWrites(const std::string& dir, bool already_synced) {
  std::vector<std::string> failed;
  if (pending_.empty()) return failed;
  std::map<std::string, std::string> pending;
  pending.swap(pending_);
  const int synced = already_synced ? 0 : env().SyncFileSystem(dir);
  for (const auto& [path, tmp] : pending) {
    const int rc = synced != 0 ? synced : env().Rename(tmp, path);
    if (rc == 0) continue;
    env().Unlink(tmp);
    Forget(path);
    failed.push_back(path);
    AppendToLogFormatted(kLogError, "%sFailed to write metadata file '%s' (%d).",
                         DiskFullPrefix(rc), path.c_str(), rc);
  }
  return failed;
}

std::string ReadMetaValue(const std::string& meta_path, std::string_view key, MetaCache* cache) {
  if (cache != nullptr) return std::string(cache->Value(meta_path, key).value_or(""));
  MetaCache local;
  return MetaValueIn(local.Text(meta_path), key).value_or("");
}

bool WriteMetaFile(const std::string& meta_path, const MetaRecord& values, MetaCache* cache) {
  MetaCache local;
  MetaCache& c = cache != nullptr ? *cache : local;
  const std::string old = c.Text(meta_path);  // read first: the open answers the stat too
  const bool exists = c.Exists(meta_path);

  struct Field {
    const char* key;
    const std::optional<std::string>* value;
    bool required;
  };
  const Field fields[] = {
      {"filename", &values.filename, true},   {"isci", &values.isci, false},
      {"duedate", &values.duedate, true},     {"killdate", &values.killdate, true},
      {"revision", &values.revision, true},   {"status", &values.status, true},
      {"downloaded", &values.downloaded, false}, {"network", &values.network, false},
      {"secs", &values.secs, false},          {"title", &values.title, false},
  };
  std::string text;
  for (const Field& f : fields) {
    std::string value;
    if (*f.value) {
      value = **f.value;
    } else if (exists) {
      value = MetaValueIn(old, f.key).value_or("");
    } else if (f.required) {
      AppendToLogFormatted(kLogTrace, "Missing a field when writing metadata file '%s'.",
                           meta_path.c_str());
      return false;
    }
    text += StrFormat("%s=%s\r\n", f.key, OneLine(value).c_str());
  }
  std::string tmp_path;
  int rc = c.deferring() ? WriteTempFile(meta_path, text, &tmp_path)
                         : WriteFileAtomic(meta_path, text);
  if (rc == 0 && c.deferring()) c.Deferred(meta_path, std::move(tmp_path));
  if (rc != 0) {
    c.Forget(meta_path);
    AppendToLogFormatted(kLogError, "%sFailed to write metadata file '%s' (%d).",
                         DiskFullPrefix(rc), meta_path.c_str(), rc);
    return false;
  }
  c.Wrote(meta_path, text);
  return true;
}

namespace {

// A value as a record stores it (OneLine), without making a string.
std::string_view OneLineView(std::string_view value) {
  return value.substr(0, value.find_first_of("\r\n")).substr(0, kMetaValueChars);
}

// Brings the existing metadata file of the account's network for the held
// file `folder` + d.fname up to date. The revision is not touched: the
// fetch raises it once the new revision is whole and in place.
void UpdateMetaFile(const std::string& folder, const DeliveryRecord& d,
                    const MetaCache::Record& record, MetaCache& cache) {
  // `record` is the cache's: it follows each write made below.
  auto number = [&record](std::string_view key) {
    return MetaNumber(record.Value(key).value_or(""));
  };
  std::string meta;  // its path, made only for a write
  auto save = [&](const MetaRecord& m) {
    if (meta.empty()) meta = MetaFilePath(folder, d.fname);
    return WriteMetaFile(meta, m, &cache);
  };
  const int64_t stored_kill = number("killdate");
  if (stored_kill < d.kill) {
    MetaRecord m;
    m.killdate = std::to_string(d.kill);
    if (save(m)) {
      AppendToLogFormatted(kLogTrace, "Updating kill date for metafile '%s' (%s to %s).",
                           meta.c_str(), FormatLocalDateTime(stored_kill).c_str(),
                           FormatLocalDateTime(d.kill).c_str());
    }
  }
  // A delivery without a due date (0) says nothing about it.
  const int64_t stored_due = number("duedate");
  if (d.due > 0 && d.due < stored_due) {
    MetaRecord m;
    m.duedate = std::to_string(d.due);
    if (save(m)) {
      AppendToLogFormatted(kLogTrace, "Updating due date for metafile '%s' (%s to %s).",
                           meta.c_str(), FormatLocalDateTime(stored_due).c_str(),
                           FormatLocalDateTime(d.due).c_str());
    }
  }
  if (record.Value("revision").value_or("").empty()) {
    MetaRecord m;
    m.revision = "0";
    save(m);
  }
  // What the network says about the file: its title, ISCI code and play
  // length, when it says anything. A record without a play length (written
  // before the key existed, for a delivery without one) takes the audio
  // header's, once. A newer revision's facts wait for its file: the fetch
  // writes them with its revision.
  if (d.revision > number("revision")) return;
  MetaRecord m;
  auto follow = [&](std::optional<std::string>& field, std::string_view key, std::string_view value) {
    if (!value.empty() && OneLineView(value) != record.Value(key).value_or("")) field.emplace(value);
  };
  follow(m.title, "title", d.title);
  follow(m.isci, "isci", d.isci);
  follow(m.secs, "secs", MetaSecondsText(d.secs));
  if (!m.secs && d.secs <= 0 && record.Value("secs").value_or("").empty()) {
    m.secs = std::to_string(EstimateAudioSeconds(folder + d.fname));
  }
  if (m.title || m.isci || m.secs) save(m);
}

}  // namespace

void RecordDelivery(const DeliveryRecord& d, const AccountRecord& account, MetaCache* cache) {
  MetaCache local;
  RecordDelivery(d, ContentDir(account), account.network.str(), cache != nullptr ? *cache : local);
}

void RecordDelivery(const DeliveryRecord& d, const std::string& dir, const std::string& network,
                    MetaCache& c) {
  if (dir.empty() || !IsPlainName(d.fname)) return;
  c.MakeMetaDir(dir);
  std::string sub;  // the network's sub-directory, once the top belongs to another network
  const std::string* folder = &dir;
  // The record is read before the content file's existence is asked: the
  // open answers the stat too.
  while (true) {
    const MetaCache::Record& record = c.RecordOf(*folder, d.fname);
    if (record.damaged()) {
      // Nothing of it is merged: a fresh record from the delivery takes its place.
      AppendToLogFormatted(kLogWarning,
                           "The record '%s' cannot be read: it is written again from the delivery.",
                           MetaFilePath(*folder, d.fname).c_str());
      break;
    }
    if (!record.exists() || !c.Holds(*folder, d.fname)) break;
    if (record.Value("network").value_or("") == network) {
      UpdateMetaFile(*folder, d, record, c);
      return;
    }
    // The sub-directory's record names another network too: it is replaced
    // by a fresh one below.
    if (!sub.empty()) break;
    // The file at the top belongs to another network: this network's copy
    // (and its record) lives in the network's sub-directory.
    if (!IsPlainName(network)) {
      AppendToLogFormatted(kLogWarning,
                           "Network name '%s' cannot be used as a sub-directory. File '%s' "
                           "not recorded.",
                           PrintableName(network).c_str(), d.fname.c_str());
      return;
    }
    sub = dir + network + "/";
    c.MakeMetaDir(sub);
    folder = &sub;
  }
  const std::string meta = MetaFilePath(*folder, d.fname);
  MetaRecord m;
  m.filename = d.fname;
  m.isci = d.isci;
  m.duedate = std::to_string(d.due);
  m.killdate = std::to_string(d.kill);
  m.revision = std::to_string(d.revision);
  m.status = std::to_string(d.status);
  m.downloaded = "";
  m.network = network;
  m.secs = MetaSecondsText(d.secs);
  m.title = d.title;
  if (WriteMetaFile(meta, m, &c)) {
    AppendToLogFormatted(kLogTrace, "Metafile '%s' created.", meta.c_str());
  }
}

std::vector<std::string> ContentDirsAmong(const std::string& dir, std::vector<std::string> names) {
  std::vector<std::string> dirs;
  if (dir.empty()) return dirs;
  dirs.push_back(dir);
  std::erase_if(names, [](const std::string& name) { return !IsPlainName(name); });
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    FileInfo info;
    const std::string sub = dir + name + "/";
    if (env().Stat(ContentFolder(sub).MetaDir(), &info) == 0 && info.is_dir) dirs.push_back(sub);
  }
  return dirs;
}

std::vector<std::string> ContentDirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Only the directories are listed: the content files around them may
  // number thousands.
  std::vector<std::string> names;
  if (env().ListSubDirs(dir, &names) != 0) return {dir};
  return ContentDirsAmong(dir, std::move(names));
}

void MoveNetworkReferences(const std::string& dir, const std::string& old_name,
                           const std::string& new_name) {
  if (dir.empty() || old_name.empty() || old_name == new_name || !IsPlainName(new_name)) return;
  auto moved_line = [&](const std::string& path) {
    AppendToLogFormatted(kLogTrace, "Metafile '%s' created replacing network reference %s with %s.",
                         path.c_str(), old_name.c_str(), new_name.c_str());
  };
  // The records at the top of the content directory.
  std::vector<DirEntry> entries;
  const std::string meta_dir = ContentFolder(dir).MetaDir();
  if (env().ListDirTypes(meta_dir, "*.meta", &entries) == 0) {
    for (const DirEntry& e : entries) {
      const std::string path = meta_dir + e.name;
      if (e.is_dir || ReadMetaValue(path, "network") != old_name) continue;
      MetaRecord values;
      values.network = new_name;
      if (WriteMetaFile(path, values)) moved_line(path);
    }
  }
  // The copies the old name kept in its own sub-directory move to the new
  // name's, each file before its record.
  if (!IsPlainName(old_name)) return;
  const std::string from = dir + old_name + "/";
  const std::string to = dir + new_name + "/";
  entries.clear();
  if (env().ListDirTypes(ContentFolder(from).MetaDir(), "*.meta", &entries) != 0) return;
  for (const DirEntry& e : entries) {
    const std::string old_meta = ContentFolder(from).MetaDir() + e.name;
    if (e.is_dir || e.name.size() <= 5 || ReadMetaValue(old_meta, "network") != old_name) continue;
    const std::string name = e.name.substr(0, e.name.size() - 5);  // without ".meta"
    MetaCache probe;
    if (probe.Exists(to + name) || probe.Exists(MetaFilePath(to, name))) continue;  // kept apart
    env().MkDirs(ContentFolder(to).MetaDir());
    if (probe.Exists(from + name) && env().Rename(from + name, to + name) != 0) continue;
    MetaRecord values;
    values.filename = ReadMetaValue(old_meta, "filename");
    values.isci = ReadMetaValue(old_meta, "isci");
    values.duedate = ReadMetaValue(old_meta, "duedate");
    values.killdate = ReadMetaValue(old_meta, "killdate");
    values.revision = ReadMetaValue(old_meta, "revision");
    values.status = ReadMetaValue(old_meta, "status");
    values.downloaded = ReadMetaValue(old_meta, "downloaded");
    values.network = new_name;
    values.secs = ReadMetaValue(old_meta, "secs");
    values.title = ReadMetaValue(old_meta, "title");
    const std::string new_meta = MetaFilePath(to, name);
    if (WriteMetaFile(new_meta, values)) {
      env().Unlink(old_meta);
      moved_line(new_meta);
    }
  }
}

namespace {

// The sizes of the files (not the directories) directly in each of `dirs`.
int64_t BytesIn(const std::vector<std::string>& dirs) {
  int64_t bytes = 0;
  for (const std::string& sub : dirs) {
    std::vector<DirEntry> entries;
    if (env().ListDir(sub, "*.*", &entries) != 0) continue;
    for (const DirEntry& e : entries) {
      if (!e.is_dir) bytes += std::max<int64_t>(e.size, 0);
    }
  }
  return bytes;
}

}  // namespace

int64_t PayloadGauge::Measure(const std::string& dir, bool changed_it) {
  constexpr int64_t kMaxAgeMs = 5 * 60 * 1000;
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  MutexLock lock(mu_);
  auto stamp = [](const std::string& path) {
    FileInfo info;
    return env().Stat(path, &info) == 0 ? info.mtime_ns : -1;
  };
  const int64_t now_ms = env().MonotonicMs();
  if (auto it = by_dir_.find(dir); it != by_dir_.end() && !changed_it && !it->second.racy &&
                                   now_ms - it->second.at_ms < kMaxAgeMs) {
    const Measured& m = it->second;
    if (std::all_of(m.stamps.begin(), m.stamps.end(),
                    [&](const auto& s) { return stamp(s.first) == s.second; })) {
      return m.bytes;
    }
  }
  // Each change time is taken before the listing it stands for: a change
  // made while the listings run moves it past what is kept.
  Measured m;
  m.at_ms = now_ms;
  const int64_t now_ns = env().NowSeconds() * kNsPerSecond;
  const int64_t top = stamp(dir);
  const std::vector<std::string> dirs = ContentDirs(dir);
  for (const std::string& sub : dirs) {
    const int64_t t = sub == dir ? top : stamp(sub);
    m.racy = m.racy || t < 0 || t >= now_ns - kNsPerSecond;
    m.stamps.emplace_back(sub, t);
  }
  m.bytes = BytesIn(dirs);
  const int64_t bytes = m.bytes;
  by_dir_[dir] = std::move(m);
  return bytes;
}

void RemoveLeftovers(const std::string& dir) {
  for (const std::string& sub : ContentDirs(dir)) {
    std::vector<DirEntry> entries;
    const ContentFolder folder(sub);
    const std::string partial = folder.PartialDir();
    if (env().ListDirTypes(partial, "*.*", &entries) == 0) {
      for (const DirEntry& e : entries) {
        // A cut download that carries the version it is of waits to be
        // resumed; the fetch removes it once no delivery wants it.
        std::string version;
        if (!e.is_dir && env().GetFileTag(partial + e.name, ContentFolder::kResumeTag, &version) == 0 &&
            !version.empty()) {
          continue;
        }
        if (e.is_dir || env().Unlink(partial + e.name) != 0) continue;
        AppendToLogFormatted(kLogInfo, "Removed '%s%s', left by an interrupted download.",
                             partial.c_str(), e.name.c_str());
      }
    }
    entries.clear();
    const std::string meta = folder.MetaDir();
    if (env().ListDirTypes(meta, "*.tmp*", &entries) == 0) {
      for (const DirEntry& e : entries) {
        if (e.is_dir || !ContentFolder::IsSaveInProgress(e.name) || env().Unlink(meta + e.name) != 0) continue;
        AppendToLogFormatted(kLogInfo, "Removed '%s%s', left by an interrupted save.",
                             meta.c_str(), e.name.c_str());
      }
    }
  }
}

}  // namespace doz

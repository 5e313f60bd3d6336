#include "console/kept_listing.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/format.h"
#include "eventlog/eventlog.h"
#include "metadata/content_changes.h"
#include "metadata/content_folder.h"
#include "platform/env.h"

namespace doz::listing {
namespace {

// A change time this close to the check (or later) may be followed by
// another change within the same clock tick (a few milliseconds), which the
// time would not show: such a folder is checked file by file again next
// time, and such a file read again. The clock is read in whole seconds, so
// a change stays this recent for one to two seconds.
constexpr int64_t kSettleNs = 1'000'000'000;

// How often a folder is checked file by file whatever its times say (for a
// content file rewritten in place, which moves no folder's time): every
// 30 s up to 5,000 files, then less often the larger it is, at most every
// 10 minutes.
int64_t RecheckEveryNs(size_t files) {
  constexpr int64_t kEvery = 30'000'000'000;
  constexpr size_t kFiles = 5000;
  return std::min<int64_t>(kEvery * static_cast<int64_t>(std::max<size_t>(1, files / kFiles)),
                           600'000'000'000);
}

// The files the feed named are looked at one by one unless they are many
// and an eighth of the folder or more: then the folder's listing is cheaper.
bool TooManyToLookAt(size_t named, size_t files) { return named > 64 && named * 8 > files; }

bool IsListedFile(const FileInfo& info) { return !info.is_dir && !info.is_link && info.size > 0; }

// ---- The listing file ----------------------------------------------------------------
//
// "DOZKEPT1", the header's length, the header (the folders: path, key, change
// times, where their block lies, its hash), then each folder's block: its
// files with their values. Numbers in this machine's byte order: the file
// never leaves it. A file that does not read back whole is not used.

constexpr std::string_view kMagic = "DOZKEPT1";
constexpr size_t kMostHeaderBytes = 16 << 20;
constexpr uint32_t kMostTextBytes = 1 << 16;

uint64_t HashOf(std::string_view bytes) {
  uint64_t h = 1469598103934665603ULL;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    h = (h ^ word) * 1099511628211ULL;
  }
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
  return h;
}

class Writer {
 public:
  std::string& out() { return out_; }
  template <typename T>
  void Number(T value) {
    out_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void Text(std::string_view text) {
    Number(static_cast<uint32_t>(text.size()));
    out_.append(text);
  }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool ok() const { return ok_; }
  bool done() const { return at_ == data_.size(); }
  template <typename T>
  T Number() {
    T value{};
    if (data_.size() - at_ < sizeof value) {
      ok_ = false;
      return value;
    }
    std::memcpy(&value, data_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::string Text() {
    const auto n = Number<uint32_t>();
    if (!ok_ || n > kMostTextBytes || data_.size() - at_ < n) {
      ok_ = false;
      return std::string();
    }
    std::string text(data_.substr(at_, n));
    at_ += n;
    return text;
  }

 private:
  std::string_view data_;
  size_t at_ = 0;
  bool ok_ = true;
};

enum FileFlags : uint8_t { kHasNetwork = 1, kHasIsci = 2 };

void WriteFiles(const std::vector<KeptFile>& files, Writer* w) {
  w->Number(static_cast<uint32_t>(files.size()));
  for (const KeptFile& k : files) {
    const Listed& f = k.file;
    w->Text(f.fname);
    for (int64_t n : {f.size, k.mtime_ns, k.meta_size, k.meta_mtime_ns, f.secs, f.due, f.kill,
                      f.downloaded}) {
      w->Number(n);
    }
    w->Number(static_cast<uint8_t>((f.network ? kHasNetwork : 0) | (f.isci ? kHasIsci : 0)));
    if (f.network) w->Text(*f.network);
    w->Text(f.title);
    if (f.isci) w->Text(*f.isci);
    w->Text(f.network_title);
    w->Text(f.network_isci);
  }
}

bool ReadFiles(std::string_view block, std::vector<KeptFile>* files) {
  Reader r(block);
  const auto count = r.Number<uint32_t>();
  // Each file takes 70 bytes at least: a count beyond that is damage.
  if (!r.ok() || count > block.size() / 70) return false;
  files->clear();
  files->reserve(count + count / 8 + 64);
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    KeptFile& k = files->emplace_back();
    Listed& f = k.file;
    f.fname = r.Text();
    f.size = r.Number<int64_t>();
    k.mtime_ns = r.Number<int64_t>();
    k.meta_size = r.Number<int64_t>();
    k.meta_mtime_ns = r.Number<int64_t>();
    f.secs = r.Number<int64_t>();
    f.due = r.Number<int64_t>();
    f.kill = r.Number<int64_t>();
    f.downloaded = r.Number<int64_t>();
    const auto flags = r.Number<uint8_t>();
    if (flags & kHasNetwork) f.network = r.Text();
    f.title = r.Text();
    if (flags & kHasIsci) f.isci = r.Text();
    f.network_title = r.Text();
    f.network_isci = r.Text();
    f.icon = IconFor(f.fname);
    // Name order, as written; anything else is damage.
    if (files->size() > 1 && !((*files)[files->size() - 2].file.fname < f.fname)) return false;
  }
  return r.ok() && r.done();
}

int ReadRange(const std::string& path, uint64_t offset, uint64_t bytes, std::string* out) {
  std::unique_ptr<File> file;
  if (const int rc = env().OpenFile(path, OpenMode::kRead, &file); rc != 0) return rc;
  if (const int rc = file->Seek(static_cast<int64_t>(offset), SEEK_SET); rc != 0) return rc;
  out->resize(bytes);
  size_t have = 0;
  while (have < bytes) {
    size_t got = 0;
    if (const int rc = file->Read(out->data() + have, bytes - have, &got); rc != 0) return rc;
    if (got == 0) return EIO;  // shorter than its header says
    have += got;
  }
  return 0;
}

struct Times {
  bool is_dir = false;
  int64_t dir_ns = -1, meta_ns = -1;
};

Times TimesOf(const std::string& dir) {
  Times t;
  FileInfo info;
  if (env().Stat(dir, &info) != 0 || !info.is_dir) return t;
  t.is_dir = true;
  t.dir_ns = info.mtime_ns;
  if (env().Stat(ContentFolder(dir).MetaDir(), &info) == 0 && info.is_dir) t.meta_ns = info.mtime_ns;
  return t;
}

}  // namespace

// ---- Keeping the folders up to date ----------------------------------------------------

void KeptListing::Update(const std::vector<Directory>& dirs) {
  const int64_t now_ns = env().NowSeconds() * 1'000'000'000;
  for (auto it = folders_.begin(); it != folders_.end();) {
    const bool listed = std::any_of(dirs.begin(), dirs.end(),
                                    [&](const Directory& d) { return d.path == it->first; });
    if (listed) {
      ++it;
    } else {
      held_ -= it->second.files.size();
      it = folders_.erase(it);
    }
  }
  // The folders' times first, then what this process changed: every change
  // of ours that moved a time was told before (content_changes.h).
  std::vector<Times> times;
  times.reserve(dirs.size());
  for (const Directory& dir : dirs) times.push_back(TimesOf(dir.path));
  const ContentChangeFeed::Changes changes = ContentChanges().Take();

  static const std::vector<KeptFile> kNone;
  files_.assign(dirs.size(), &kNone);
  scratch_.clear();
  scratch_.resize(dirs.size());
  for (size_t i = 0; i < dirs.size(); ++i) {
    const Directory& dir = dirs[i];
    KeptFolder& folder = folders_[dir.path];
    // Another account's folder now: its files carry another key.
    if (folder.key != dir.key) {
      held_ -= folder.files.size();
      folder = KeptFolder();
      folder.key = dir.key;
    }
    const size_t before = folder.files.size();
    if (!times[i].is_dir) {
      if (folder.read || !folder.files.empty()) ++changes_;
      folder = KeptFolder();
      folder.key = dir.key;
    } else {
      const auto told = changes.overflowed ? changes.names.end() : changes.names.find(dir.path);
      const bool named = told != changes.names.end();
      const bool moved =
          times[i].dir_ns != folder.dir_mtime_ns || times[i].meta_ns != folder.meta_mtime_ns;
      bool check = !folder.read || changes.overflowed || !folder.settled || (moved && !named) ||
                   now_ns < folder.checked_ns ||
                   now_ns - folder.checked_ns >= RecheckEveryNs(folder.files.size());
      if (!check && named && TooManyToLookAt(told->second.size(), folder.files.size())) {
        check = true;
      }
      if (check) {
        if (CheckFiles(dir, &folder, now_ns)) ++changes_;
      } else if (named) {
        LookAgain(dir, told->second, &folder);
        folder.dir_mtime_ns = times[i].dir_ns;
        folder.meta_mtime_ns = times[i].meta_ns;
        ++changes_;
      }
    }
    held_ = held_ - before + folder.files.size();
    if (held_ <= kMaxFiles) {
      files_[i] = &folder.files;
      continue;
    }
    scratch_[i] = std::move(folder.files);
    held_ -= scratch_[i].size();
    folders_.erase(dir.path);
    files_[i] = &scratch_[i];
  }
}

bool KeptListing::CheckFiles(const Directory& dir, KeptFolder* folder, int64_t now_ns) {
  const ContentFolder content(dir.path);
  const Times times = TimesOf(dir.path);
  const std::string key = folder->key;
  if (!times.is_dir) {
    const bool had = !folder->files.empty();
    *folder = KeptFolder();
    folder->key = key;
    return had;
  }
  const int64_t settled_before = now_ns - kSettleNs;
  std::vector<DirEntry> entries;
  if (env().ListDir(dir.path, "*.*", &entries) != 0) {
    const bool had = !folder->files.empty();
    *folder = KeptFolder();
    folder->key = key;
    return had;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::vector<DirEntry> records;
  if (times.meta_ns >= 0 && env().ListDir(content.MetaDir(), "*.meta", &records) != 0) {
    records.clear();
  }
  std::unordered_map<std::string_view, const DirEntry*> record_of;
  record_of.reserve(records.size());
  for (const DirEntry& r : records) {
    const std::string_view name = r.name;
    // The record of "x" is exactly "x.meta" (the listing matched the
    // ending without case).
    if (name.ends_with(ContentFolder::kMetaSuffix) && !r.is_dir) {
      record_of.emplace(name.substr(0, name.size() - ContentFolder::kMetaSuffix.size()), &r);
    }
  }
  std::unique_ptr<DirReader> meta_dir;
  bool meta_dir_tried = false;
  bool settled = times.dir_ns < settled_before && times.meta_ns < settled_before;
  bool changed = false;
  std::vector<KeptFile> files;
  files.reserve(entries.size() + entries.size() / 8 + 64);
  auto old = folder->files.begin();
  for (const DirEntry& entry : entries) {
    if (entry.size == 0 || entry.is_dir) continue;
    while (old != folder->files.end() && old->file.fname < entry.name) {
      ++old;
      changed = true;  // gone
    }
    const auto record = record_of.find(entry.name);
    const DirEntry* meta = record != record_of.end() ? record->second : nullptr;
    const int64_t meta_size = meta != nullptr ? meta->size : -1;
    const int64_t meta_time = meta != nullptr ? meta->mtime_ns : 0;
    if (old != folder->files.end() && old->file.fname == entry.name && !old->unsettled &&
        old->file.size == entry.size && old->mtime_ns == entry.mtime_ns &&
        old->meta_size == meta_size && old->meta_mtime_ns == meta_time) {
      files.push_back(std::move(*old));
      ++old;
      continue;
    }
    if (!meta_dir_tried) {
      meta_dir_tried = true;
      if (env().OpenDirReader(content.MetaDir(), &meta_dir) != 0) meta_dir.reset();
    }
    KeptFile f{.file = MakeRecord(dir, meta_dir.get(), entry),
               .mtime_ns = entry.mtime_ns,
               .meta_size = meta_size,
               .meta_mtime_ns = meta_time};
    f.unsettled = entry.mtime_ns >= settled_before || meta_time >= settled_before;
    settled = settled && !f.unsettled;
    files.push_back(std::move(f));
    changed = true;
  }
  if (old != folder->files.end()) changed = true;
  folder->files = std::move(files);
  folder->read = true;
  folder->dir_mtime_ns = times.dir_ns;
  folder->meta_mtime_ns = times.meta_ns;
  folder->checked_ns = now_ns;
  folder->settled = settled;
  return changed;
}

void KeptListing::LookAgain(const Directory& dir, const std::set<std::string>& names,
                            KeptFolder* folder) {
  std::unique_ptr<DirReader> meta_dir;
  bool meta_dir_tried = false;
  std::vector<KeptFile>& files = folder->files;
  auto by_name = [](const KeptFile& k, const std::string& name) { return k.file.fname < name; };
  std::vector<KeptFile> added;  // name order, as `names`
  bool removed = false;
  for (const std::string& name : names) {
    FileInfo info;
    const bool there = env().Stat(dir.path + name, &info) == 0 && IsListedFile(info);
    const auto at = std::lower_bound(files.begin(), files.end(), name, by_name);
    const bool kept = at != files.end() && at->file.fname == name;
    if (!there) {
      if (kept) {
        at->file.size = 0;  // taken out below
        removed = true;
      }
      continue;
    }
    if (!meta_dir_tried) {
      meta_dir_tried = true;
      if (env().OpenDirReader(ContentFolder(dir.path).MetaDir(), &meta_dir) != 0) {
        meta_dir.reset();
      }
    }
    DirEntry entry;
    entry.name = name;
    entry.size = info.size;
    entry.mtime_ns = info.mtime_ns;
    KeptFile f{.file = MakeRecord(dir, meta_dir.get(), entry),
               .mtime_ns = info.mtime_ns,
               .meta_size = KeptFile::kUnknown};
    if (kept) {
      *at = std::move(f);
    } else {
      added.push_back(std::move(f));
    }
  }
  if (removed) std::erase_if(files, [](const KeptFile& k) { return k.file.size == 0; });
  if (added.empty()) return;
  const auto middle = static_cast<std::ptrdiff_t>(files.size());
  files.insert(files.end(), std::make_move_iterator(added.begin()),
               std::make_move_iterator(added.end()));
  std::inplace_merge(files.begin(), files.begin() + middle, files.end(),
                     [](const KeptFile& a, const KeptFile& b) { return a.file.fname < b.file.fname; });
}

// ---- The listing file ----------------------------------------------------------------

void KeptListing::OpenSaved(const std::string& path) {
  const int64_t started_ms = env().MonotonicMs();
  const int64_t now_ns = env().NowSeconds() * 1'000'000'000;
  saved_path_ = path;
  saved_changes_ = changes_;
  saved_at_ns_ = now_ns;
  std::string head;
  if (ReadRange(path, 0, kMagic.size() + sizeof(uint64_t), &head) != 0 ||
      std::string_view(head).substr(0, kMagic.size()) != kMagic) {
    return;
  }
  uint64_t header_bytes = 0;
  std::memcpy(&header_bytes, head.data() + kMagic.size(), sizeof header_bytes);
  std::string header;
  if (header_bytes > kMostHeaderBytes || ReadRange(path, head.size(), header_bytes, &header) != 0) {
    return;
  }
  Reader r(header);
  const auto count = r.Number<uint32_t>();
  std::vector<std::pair<std::string, SavedFolder>> saved;
  for (uint32_t i = 0; i < count && r.ok(); ++i) {
    std::string dir = r.Text();
    SavedFolder f;
    f.key = r.Text();
    f.dir_mtime_ns = r.Number<int64_t>();
    f.meta_mtime_ns = r.Number<int64_t>();
    f.offset = r.Number<uint64_t>();
    f.bytes = r.Number<uint64_t>();
    f.hash = r.Number<uint64_t>();
    saved.emplace_back(std::move(dir), std::move(f));
  }
  if (!r.ok() || !r.done()) return;
  // Only folders whose times are still the file's: nothing changed since.
  // Read now, before anything can change them and before the console
  // answers, so the first page after the start reads no record.
  for (auto& [dir, f] : saved) {
    const Times now = TimesOf(dir);
    if (!now.is_dir || now.dir_ns != f.dir_mtime_ns || now.meta_ns != f.meta_mtime_ns) continue;
    std::string block;
    std::vector<KeptFile> files;
    if (ReadRange(path, f.offset, f.bytes, &block) != 0 || HashOf(block) != f.hash ||
        !ReadFiles(block, &files) || held_ + files.size() > kMaxFiles) {
      continue;
    }
    KeptFolder& folder = folders_[dir];
    held_ = held_ - folder.files.size() + files.size();
    folder = KeptFolder();
    folder.key = std::move(f.key);
    folder.files = std::move(files);
    folder.read = true;
    folder.dir_mtime_ns = f.dir_mtime_ns;
    folder.meta_mtime_ns = f.meta_mtime_ns;
    folder.checked_ns = now_ns;
    folder.settled = true;
    AppendToLogFormatted(kLogTrace, "Content listing of %s: %zu files as kept at the last stop.",
                         dir.c_str(), folder.files.size());
  }
  AppendToLogFormatted(kLogTrace, "Content listing read from %s in %lld ms.", path.c_str(),
                       static_cast<long long>(env().MonotonicMs() - started_ms));
}

std::optional<std::string> KeptListing::TextToSave(const std::vector<Directory>& dirs,
                                                   const std::string& path, bool due_only,
                                                   uint64_t* at) {
  const int64_t now_ns = env().NowSeconds() * 1'000'000'000;
  if (due_only && (folders_.empty() || (now_ns >= saved_at_ns_ && now_ns - saved_at_ns_ < kSaveEveryNs))) {
    return std::nullopt;
  }
  saved_at_ns_ = now_ns;  // tried: a file that cannot be written is tried again in 10 minutes
  Update(dirs);
  if (changes_ == saved_changes_ && path == saved_path_) return std::nullopt;
  *at = changes_;
  // A folder changed within the last second may change again within the
  // same tick of its time: it is left out while others may still write
  // (read again at the next start).
  auto settled = [&](const KeptFolder& f) {
    return f.read && f.settled &&
           (!due_only || (f.dir_mtime_ns < now_ns - kSettleNs && f.meta_mtime_ns < now_ns - kSettleNs));
  };
  Writer header, blocks;
  uint32_t count = 0;
  std::vector<std::pair<const std::string*, const KeptFolder*>> kept;
  for (const Directory& dir : dirs) {
    const auto it = folders_.find(dir.path);
    if (it != folders_.end() && settled(it->second)) kept.emplace_back(&it->first, &it->second);
  }
  struct Place {
    uint64_t offset, bytes, hash;
  };
  std::vector<Place> places;
  for (const auto& [dir, folder] : kept) {
    const size_t start = blocks.out().size();
    WriteFiles(folder->files, &blocks);
    const std::string_view block = std::string_view(blocks.out()).substr(start);
    places.push_back({start, block.size(), HashOf(block)});
    ++count;
  }
  // The blocks follow the header: their offsets are known once its length is.
  size_t header_bytes = sizeof(uint32_t);
  for (const auto& [dir, folder] : kept) {
    header_bytes += 2 * sizeof(uint32_t) + dir->size() + folder->key.size() + 5 * sizeof(uint64_t);
  }
  const uint64_t base = kMagic.size() + sizeof(uint64_t) + header_bytes;
  header.Number(count);
  for (size_t i = 0; i < kept.size(); ++i) {
    header.Text(*kept[i].first);
    header.Text(kept[i].second->key);
    header.Number(kept[i].second->dir_mtime_ns);
    header.Number(kept[i].second->meta_mtime_ns);
    header.Number(base + places[i].offset);
    header.Number(places[i].bytes);
    header.Number(places[i].hash);
  }
  std::string text(kMagic);
  Writer lead;
  lead.Number(static_cast<uint64_t>(header.out().size()));
  text += lead.out();
  text += header.out();
  text += blocks.out();
  return text;
}

void KeptListing::Saved(const std::string& path, uint64_t at) {
  saved_path_ = path;
  saved_changes_ = at;
}

void KeptListing::Clear() {
  folders_.clear();
  held_ = 0;
  files_.clear();
  scratch_.clear();
  saved_path_.clear();
  changes_ = saved_changes_ = 0;
  saved_at_ns_ = 0;
}

KeptListing& TheKeptListing() {
  static KeptListing listing;
  return listing;
}

std::string ListingVersion(const std::vector<Directory>& dirs) {
  const uint64_t told = ContentChanges().Count();
  Writer times;
  for (const Directory& dir : dirs) {
    const Times t = TimesOf(dir.path);
    times.Text(dir.path);
    times.Number(t.dir_ns);
    times.Number(t.meta_ns);
  }
  return StrFormat("%llu-%016llx", static_cast<unsigned long long>(told),
                   static_cast<unsigned long long>(HashOf(times.out())));
}

}  // namespace doz::listing

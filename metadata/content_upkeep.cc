// Content upkeep: each delivery's record created or brought up to date,
// revocation and expiry (which copies an account may take off air, and
// taking them off), a network rename, the leftover sweep and the size gauge.
#include "metadata/content_upkeep.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/number.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "metadata/audio_length.h"
#include "metadata/content_changes.h"
#include "metadata/removal_history.h"
#include "platform/env.h"

namespace doz {
namespace {

constexpr int64_t kGraceSeconds = 86400;  // one day after the kill date

// One content folder of the account: the top of its content directory, or
// its network's sub-directory.
struct Folder {
  std::string path;  // ending with '/'
  bool top = false;
  bool others = false;  // another network's sub-directory (expiry only)
};

// The account, its content directory and the folders in it that hold its
// copies, for one revocation or expiry.
class Upkeep {
 public:
  Upkeep(const AccountRecord& account, MetaCache* cache)
      : account_(account),
        dir_(ContentDir(account)),
        network_(account.network.str()),
        serial_(account.serial.str()),
        cache_(cache != nullptr ? *cache : local_) {
    if (dir_.empty()) return;
    folders_.push_back({dir_, true});
    // The network's own sub-directory, when it is one (it holds a META
    // directory); never another network's.
    if (IsPlainName(network_)) {
      const std::string own = dir_ + network_ + "/";
      const std::vector<std::string> dirs = cache_.ContentDirsOf(dir_);
      if (std::find(dirs.begin(), dirs.end(), own) != dirs.end()) folders_.push_back({own, false});
    }
  }
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;
  // What was removed goes into the history once, at the end (Done), or
  // here when the work ended early.
  ~Upkeep() {
    try {
      Done();
    } catch (...) {
    }
  }
  void Done() {
    std::vector<RemovedFile> removed;
    removed.swap(removed_);
    Removals().Record(removed);
  }

  bool empty() const { return dir_.empty(); }
  const std::vector<Folder>& folders() const { return folders_; }
  // Expiry's folders: the top and every network's sub-directory of the
  // content directory (a record's kill date is its own, whoever's network
  // it names), the account's own network's first after the top.
  std::vector<Folder> AllFolders() {
    std::vector<Folder> all = folders_;
    for (const std::string& sub : cache_.ContentDirsOf(dir_)) {
      if (sub == dir_ || std::any_of(all.begin(), all.end(),
                                     [&](const Folder& f) { return f.path == sub; })) {
        continue;
      }
      all.push_back({sub, false, true});
    }
    return all;
  }
  MetaCache& cache() { return cache_; }
  const std::string& network() const { return network_; }

  // "name" at the top, "network/name" in the sub-directory.
  std::string Shown(const Folder& folder, std::string_view name) const {
    return folder.path.substr(dir_.size()) + std::string(name);
  }

  // Whose copy the file `name` at the top is, by its record (read, not
  // damaged): this network's, another's, or nobody's (no record, or one
  // that names no network; then the account's only when no other account
  // uses the folder).
  enum class Owner { kThis, kOther, kNobody };
  Owner OwnerOf(const MetaCache::Digest& record) {
    const std::string_view named = record.exists() ? record.network() : "";
    if (named.empty()) return Owner::kNobody;
    return named == network_ ? Owner::kThis : Owner::kOther;
  }
  // A revoked file at the top whose record names no network is the
  // account's only when no other account uses the folder: true (after a
  // warning) when it stays for that.
  bool KeptAsNobodys(Owner owner, const std::string& name) {
    if (owner != Owner::kNobody || !Shared()) return false;
    AppendToLogFormatted(kLogWarning,
                         "Revoked file '%s' kept: no record names its network and other accounts "
                         "use the folder (revoked by %s).",
                         name.c_str(), network_.c_str());
    return true;
  }
  bool Shared() {
    if (!shared_known_) {
      shared_ = ContentDirSharedWithOthers(account_);
      shared_known_ = true;
    }
    return shared_;
  }

  // Deletes the content file `name` of `folder` and its record. When the
  // content file was there and is gone, says so and enters it in the
  // history.
  void Remove(const Folder& folder, const std::string& name, RemovalReason why,
              std::string_view network = {}) {
    const std::string file = folder.path + name;
    const std::string meta = MetaFilePath(folder.path, name);
    const ContentChange change(file);
    const int rc = env().Unlink(file);
    cache_.Forget(file);
    if (rc != 0 && rc != ENOENT) {
      // The record stays with the file it describes.
      AppendToLogFormatted(kLogWarning, "Could not delete %s file '%s' (%d).",
                           RemovalReasonName(why), Shown(folder, name).c_str(), rc);
      return;
    }
    (void)env().Unlink(meta);  // a record without its file takes nothing off air
    cache_.Forget(meta);
    if (rc != 0) return;
    AppendToLogFormatted(kLogInfo, "Deleted %s file '%s'.", RemovalReasonName(why),
                         Shown(folder, name).c_str());
    removed_.push_back({CurrentTime(), serial_, network.empty() ? network_ : std::string(network),
                        Shown(folder, name), why});
  }

 private:
  const AccountRecord& account_;
  const std::string dir_;
  const std::string network_;
  const std::string serial_;
  MetaCache local_;
  MetaCache& cache_;
  std::vector<Folder> folders_;
  bool shared_known_ = false;
  bool shared_ = false;
  std::vector<RemovedFile> removed_;
};

}  // namespace

std::optional<int64_t> KillDateOf(const MetaCache::Record& record) { return record.KillDate(); }

bool ContentDirSharedWithOthers(const AccountRecord& account) {
  const std::string dir = ContentDir(account);
  CAcctList& list = AccountList();
  MutexLock lock(list.mutex());
  return std::any_of(list.begin(), list.end(), [&](const AccountRecord& other) {
    return other.serial.view() != account.serial.view() && ContentDir(other) == dir;
  });
}

void DeleteRevokedFiles(const AccountRecord& account, const CFileList& revocations,
                        MetaCache* cache) {
  if (revocations.empty()) return;
  Upkeep upkeep(account, cache);
  if (upkeep.empty()) return;
  MetaCache& c = upkeep.cache();
  std::vector<std::string> names;
  for (const DeliveryRecord& r : revocations) {
    if (!r.fname.empty() && std::find(names.begin(), names.end(), r.fname) == names.end()) {
      names.push_back(r.fname);
    }
  }
  for (const Folder& folder : upkeep.folders()) {
    for (const std::string& name : names) {
      if (!c.Holds(folder.path, name)) continue;
      if (folder.top) {
        const MetaCache::Digest record = c.DigestOf(folder.path, name);
        if (record.damaged()) {
          AppendToLogFormatted(kLogWarning,
                               "Revoked file '%s' kept: its record cannot be read, so it is not "
                               "known whose copy it is (revoked by %s).",
                               name.c_str(), upkeep.network().c_str());
          continue;
        }
        const auto owner = upkeep.OwnerOf(record);
        if (owner == Upkeep::Owner::kOther) continue;  // another network's copy
        if (upkeep.KeptAsNobodys(owner, name)) continue;
      }
      upkeep.Remove(folder, name, RemovalReason::kRevoked);
    }
  }
  upkeep.Done();
}

void PurgeExpiredFiles(const AccountRecord& account, MetaCache* cache) {
  Upkeep upkeep(account, cache);
  if (upkeep.empty()) return;
  MetaCache& c = upkeep.cache();
  const int64_t now = CurrentTime();
  const size_t suffix = ContentFolder::kMetaSuffix.size();
  for (const Folder& folder : upkeep.AllFolders()) {
    // The records listed at the start of the cycle, when it listed them: a
    // record written since holds a kill date the inbox has just given.
    NameList listed;
    const NameList* entries = c.ListedRecords(folder.path);
    if (entries == nullptr) {
      if (env().ListNames(ContentFolder(folder.path).MetaDir(), "*.meta", &listed) != 0) continue;
      entries = &listed;
    }
    for (size_t i = 0; i < entries->size(); ++i) {
      const std::string_view meta_name = entries->name(i);
      if (entries->kind(i) == NameList::Kind::kDir || meta_name.size() <= suffix ||
          !meta_name.ends_with(ContentFolder::kMetaSuffix)) {
        continue;
      }
      const std::string name(meta_name.substr(0, meta_name.size() - suffix));
      const MetaCache::Digest record = c.MetaDigestOf(folder.path, meta_name);
      if (record.damaged()) {
        // Said only while its file is there, and by the accounts whose
        // folder it is: a record without one takes nothing off air.
        if (!folder.others && c.Holds(folder.path, name)) {
          AppendToLogFormatted(kLogWarning,
                               "The record of '%s' cannot be read: the file stays until a "
                               "delivery writes its record again.",
                               upkeep.Shown(folder, name).c_str());
        }
        continue;
      }
      if (!record.exists()) continue;
      // Whose copy it is matters for the warning only: the kill date is the
      // record's own, so an expired copy goes whoever's network it names
      // (one whose network no account here uses any more included).
      const auto owner = folder.top ? upkeep.OwnerOf(record) : Upkeep::Owner::kThis;
      const std::optional<int64_t> kill = record.kill_date();
      if (!kill) {
        if (!folder.others && (owner == Upkeep::Owner::kThis || !upkeep.Shared()) &&
            c.Holds(folder.path, name)) {
          AppendToLogFormatted(kLogWarning,
                               "The record of '%s' has no kill date: the file stays until a "
                               "delivery gives it one.",
                               upkeep.Shown(folder, name).c_str());
        }
        continue;
      }
      if (*kill >= now - kGraceSeconds) continue;
      upkeep.Remove(folder, name, RemovalReason::kExpired, std::string(record.network()));
    }
  }
  upkeep.Done();
}

// ---- Create or update -------------------------------------------------------

namespace {

// A value as a record stores it (its first line, at most 255 characters),
// without making a string.
std::string_view OneLineView(std::string_view value) {
  return value.substr(0, value.find_first_of("\r\n")).substr(0, 255);
}

// Writes `values` into the record of the delivery's file in `folder`; its
// path is made only for a write.
class RecordUpdate {
 public:
  RecordUpdate(const std::string& folder, const DeliveryRecord& d, RecordWriter& writer)
      : folder_(folder), d_(d), writer_(writer) {}
  bool Save(const MetaRecord& values) {
    if (meta_.empty()) meta_ = MetaFilePath(folder_, d_.fname);
    return writer_.Write(meta_, values);
  }
  const std::string& meta() const { return meta_; }

 private:
  const std::string& folder_;
  const DeliveryRecord& d_;
  RecordWriter& writer_;
  std::string meta_;
};

// Writes the date `given` as the record's `key` ("kill" or "due" date:
// `which`), with its trace line.
void UpdateDate(RecordUpdate& update, RecordKey key, const char* which, int64_t stored,
                int64_t given) {
  MetaRecord m;
  m[key] = std::to_string(given);
  if (!update.Save(m)) return;
  AppendToLogFormatted(kLogTrace, "Updating %s date for metafile '%s' (%s to %s).", which,
                       update.meta().c_str(), FormatLocalDateTime(stored).c_str(),
                       FormatLocalDateTime(given).c_str());
}

// A later kill date and an earlier due date. A delivery without a due date
// (0) says nothing about it.
void UpdateDates(RecordUpdate& update, const DeliveryRecord& d, const MetaCache::Record& record) {
  if (record.killdate() < d.kill) {
    UpdateDate(update, RecordKey::killdate, "kill", record.killdate(), d.kill);
  }
  if (d.due > 0 && d.due < record.duedate()) {
    UpdateDate(update, RecordKey::duedate, "due", record.duedate(), d.due);
  }
}

// Brings the existing record of the account's network for the held file
// `folder` + d.fname up to date. The revision is not touched: the fetch
// raises it once the new revision is whole and in place. `record` is the
// cache's: it follows each write made here.
void UpdateRecord(const std::string& folder, const DeliveryRecord& d,
                  const MetaCache::Record& record, RecordWriter& writer) {
  RecordUpdate update(folder, d, writer);
  UpdateDates(update, d, record);
  if (record.Text(RecordKey::revision).empty()) {
    MetaRecord m;
    m.revision = "0";
    // A record that cannot take it is written again from the next delivery.
    (void)update.Save(m);
  }
  // What the network says about the file: its title, ISCI code and play
  // length, when it says anything. A record without a play length (written
  // before the key existed, for a delivery without one) takes the audio
  // header's, once. A newer revision's facts wait for its file: the fetch
  // writes them with its revision.
  if (d.revision > record.revision()) return;
  MetaRecord m;
  auto follow = [&](RecordKey key, std::string_view value) {
    if (!value.empty() && OneLineView(value) != record.Text(key)) m[key].emplace(value);
  };
  follow(RecordKey::title, d.title);
  follow(RecordKey::isci, d.isci);
  follow(RecordKey::secs, MetaSecondsText(d.secs));
  if (!m.secs && d.secs <= 0 && record.secs().empty()) {
    m.secs = std::to_string(EstimateAudioSeconds(folder + d.fname));
  }
  // A record that cannot take them keeps its facts until the next delivery.
  if (m.title || m.isci || m.secs) (void)update.Save(m);
}

// A fresh record of the delivery in `folder`.
void CreateRecord(const std::string& folder, const DeliveryRecord& d, const std::string& network,
                  RecordWriter& w) {
  const std::string meta = MetaFilePath(folder, d.fname);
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
  if (w.Write(meta, m)) {
    AppendToLogFormatted(kLogTrace, "Metafile '%s' created.", meta.c_str());
  }
}

// Whether the folder `dir`'s META directory is there to take the record of
// `fname` (made when missing); false after a level 3 line that says what
// was refused and why.
bool MetaDirUsable(const std::string& dir, const std::string& fname, MetaCache& c) {
  const int rc = c.MakeMetaDir(dir);
  if (rc == 0) return true;
  std::string meta_dir = ContentFolder(dir).MetaDir();
  FileInfo info;
  const int found = env().Stat(meta_dir, &info);
  // A link root made in a folder only root can change is followed.
  if (found == 0 && info.is_dir) return true;
  if (meta_dir.size() > 1 && meta_dir.back() == '/') meta_dir.pop_back();
  if (found == ELOOP || (found == 0 && info.is_link)) {
    AppendToLogFormatted(kLogError,
                         "Record of '%s' not written: %s is a symbolic link that the service does "
                         "not follow (not root's, or in a folder others can change); move it "
                         "away.",
                         PrintableName(fname).c_str(), meta_dir.c_str());
  } else {
    AppendToLogFormatted(kLogError, "%sRecord of '%s' not written: %s cannot be made (%d).",
                         DiskFullPrefix(rc), PrintableName(fname).c_str(), meta_dir.c_str(), rc);
  }
  return false;
}

}  // namespace

void RecordDelivery(const DeliveryRecord& d, const AccountRecord& account, MetaCache* cache) {
  MetaCache local;
  RecordWriter writer(cache != nullptr ? *cache : local);
  RecordDelivery(d, ContentDir(account), account.network.str(), writer);
}

void RecordDelivery(const DeliveryRecord& d, const std::string& dir, const std::string& network,
                    RecordWriter& w, bool fetch_follows) {
  if (dir.empty() || !IsPlainName(d.fname)) return;
  MetaCache& c = w.cache();
  if (!MetaDirUsable(dir, d.fname, c)) return;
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
    if (record.network() == network) {
      UpdateRecord(*folder, d, record, w);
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
    if (!MetaDirUsable(sub, d.fname, c)) return;
    folder = &sub;
  }
  // A file still to be fetched gets its record with its arrival, in one
  // write, when the fetch follows and the writer defers (the fetch writes
  // it from the delivery then, or at its end when the file was not placed):
  // nothing of it is kept meanwhile.
  if (fetch_follows && w.deferring() && !c.Holds(*folder, d.fname)) return;
  CreateRecord(*folder, d, network, w);
}

// ---- Network rename -----------------------------------------------------------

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
      if (e.is_dir || ReadMetaValue(path, RecordKey::network) != old_name) continue;
      MetaRecord values;
      values.network = new_name;
      if (WriteMetaFile(path, values)) moved_line(path);
    }
  }
  // The copies the old name kept in its own sub-directory move to the new
  // name's, each file before its record.
  if (!IsPlainName(old_name)) return;
  const ContentFolder from(dir + old_name + "/");
  const ContentFolder to(dir + new_name + "/");
  const size_t suffix = ContentFolder::kMetaSuffix.size();
  entries.clear();
  if (env().ListDirTypes(from.MetaDir(), "*.meta", &entries) != 0) return;
  for (const DirEntry& e : entries) {
    const std::string old_meta = from.MetaDir() + e.name;
    MetaCache probe;
    if (e.is_dir || e.name.size() <= suffix ||
        probe.Find(old_meta).network() != old_name) {
      continue;
    }
    const std::string name = e.name.substr(0, e.name.size() - suffix);
    if (probe.Exists(to.File(name)) || probe.Exists(to.MetaFile(name))) continue;  // kept apart
    // A directory that cannot be made fails the rename or the write below.
    (void)env().MkDirs(to.MetaDir());
    const ContentChange moving_from(from.File(name)), moving_to(to.File(name));
    if (probe.Exists(from.File(name)) && env().Rename(from.File(name), to.File(name)) != 0) {
      continue;
    }
    MetaRecord values = RecordValuesIn(probe.Text(old_meta));
    values.network = new_name;
    if (WriteMetaFile(to.MetaFile(name), values)) {
      // A record left behind names the old network and is moved at the next rename.
      (void)env().Unlink(old_meta);
      moved_line(to.MetaFile(name));
    }
  }
}

// ---- Leftovers ------------------------------------------------------------------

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
        if (!e.is_dir &&
            env().GetFileTag(partial + e.name, ContentFolder::kResumeTag, &version) == 0 &&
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
        if (e.is_dir || !ContentFolder::IsSaveInProgress(e.name) ||
            env().Unlink(meta + e.name) != 0) {
          continue;
        }
        AppendToLogFormatted(kLogInfo, "Removed '%s%s', left by an interrupted save.",
                             meta.c_str(), e.name.c_str());
      }
    }
  }
}

// ---- Size -----------------------------------------------------------------------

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

}  // namespace doz

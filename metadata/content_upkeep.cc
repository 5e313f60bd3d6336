// Revocation and expiry: which copies an account may take off air, and
// taking them off.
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
  Owner OwnerOf(const MetaCache::Record& record) {
    const std::string_view named = record.exists() ? record.Value("network").value_or("") : "";
    if (named.empty()) return Owner::kNobody;
    return named == network_ ? Owner::kThis : Owner::kOther;
  }
  bool Shared() {
    if (!shared_known_) {
      shared_ = ContentDirSharedWithOthers(account_);
      shared_known_ = true;
    }
    return shared_;
  }

  // Deletes the content file `name` of `folder` and its record. True when
  // the content file was there and is gone; then it is entered in the
  // history.
  bool Remove(const Folder& folder, const std::string& name, RemovalReason why) {
    const std::string file = folder.path + name;
    const std::string meta = MetaFilePath(folder.path, name);
    const int rc = env().Unlink(file);
    cache_.Forget(file);
    if (rc != 0 && rc != ENOENT) {
      // The record stays with the file it describes.
      AppendToLogFormatted(kLogWarning, "Could not delete %s file '%s' (%d).",
                           RemovalReasonName(why), Shown(folder, name).c_str(), rc);
      return false;
    }
    env().Unlink(meta);
    cache_.Forget(meta);
    if (rc != 0) return false;
    removed_.push_back({CurrentTime(), serial_, network_, Shown(folder, name), why});
    return true;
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

std::optional<int64_t> KillDateOf(const MetaCache::Record& record) {
  const std::optional<std::string_view> value = record.Value("killdate");
  if (!value) return std::nullopt;
  // The line must end within the text: a value at its very end may be cut.
  const std::string& text = record.text();
  const size_t end = static_cast<size_t>(value->data() - text.data()) + value->size();
  if (end >= text.size() || (text[end] != '\r' && text[end] != '\n')) return std::nullopt;
  return ParseStrictInt64(*value);
}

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
        const MetaCache::Record& record = c.RecordOf(folder.path, name);
        if (record.damaged()) {
          AppendToLogFormatted(kLogWarning,
                               "Revoked file '%s' kept: its record cannot be read, so it is not "
                               "known whose copy it is (revoked by %s).",
                               name.c_str(), upkeep.network().c_str());
          continue;
        }
        const auto owner = upkeep.OwnerOf(record);
        if (owner == Upkeep::Owner::kOther) continue;  // another network's copy
        if (owner == Upkeep::Owner::kNobody && upkeep.Shared()) {
          AppendToLogFormatted(kLogWarning,
                               "Revoked file '%s' kept: no record names its network and other "
                               "accounts use the folder (revoked by %s).",
                               name.c_str(), upkeep.network().c_str());
          continue;
        }
      }
      if (upkeep.Remove(folder, name, RemovalReason::kRevoked)) {
        AppendToLogFormatted(kLogInfo, "Deleted revoked file '%s'.",
                             upkeep.Shown(folder, name).c_str());
      }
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
  for (const Folder& folder : upkeep.folders()) {
    // The records listed at the start of the cycle, when it listed them: a
    // record written since holds a kill date the inbox has just given.
    std::vector<DirEntry> listed;
    const std::vector<DirEntry>* entries = c.ListedRecords(folder.path);
    if (entries == nullptr) {
      const std::string meta_dir = ContentFolder(folder.path).MetaDir();
      if (env().ListDirTypes(meta_dir, "*.meta", &listed) != 0) continue;
      entries = &listed;
    }
    for (const DirEntry& e : *entries) {
      if (e.is_dir || e.name.size() <= suffix || !e.name.ends_with(ContentFolder::kMetaSuffix)) {
        continue;
      }
      const std::string name = e.name.substr(0, e.name.size() - suffix);
      const MetaCache::Record& record = c.MetaRecordOf(folder.path, e.name);
      if (record.damaged()) {
        // Said only while its file is there: a record without one takes
        // nothing off air.
        if (c.Holds(folder.path, name)) {
          AppendToLogFormatted(kLogWarning,
                               "The record of '%s' cannot be read: the file stays until a "
                               "delivery writes its record again.",
                               upkeep.Shown(folder, name).c_str());
        }
        continue;
      }
      if (!record.exists()) continue;
      const auto owner = folder.top ? upkeep.OwnerOf(record) : Upkeep::Owner::kThis;
      if (owner == Upkeep::Owner::kOther) continue;  // its own network's to purge
      const std::optional<int64_t> kill = KillDateOf(record);
      if (!kill) {
        if ((owner == Upkeep::Owner::kThis || !upkeep.Shared()) && c.Holds(folder.path, name)) {
          AppendToLogFormatted(kLogWarning,
                               "The record of '%s' has no kill date: the file stays until a "
                               "delivery gives it one.",
                               upkeep.Shown(folder, name).c_str());
        }
        continue;
      }
      if (*kill >= now - kGraceSeconds) continue;
      if (owner == Upkeep::Owner::kNobody && upkeep.Shared()) {
        AppendToLogFormatted(kLogWarning,
                             "Expired file '%s' kept: no record names its network and other "
                             "accounts use the folder (found by %s).",
                             name.c_str(), upkeep.network().c_str());
        continue;
      }
      if (upkeep.Remove(folder, name, RemovalReason::kExpired)) {
        AppendToLogFormatted(kLogInfo, "Deleted expired file '%s'.",
                             upkeep.Shown(folder, name).c_str());
      }
    }
  }
  upkeep.Done();
}

}  // namespace doz

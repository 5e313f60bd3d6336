/*
 * Keeps one process-wide, mutex-guarded tally of content paths told to it. Note maps a record path
 * onto its content file's folder and name, counts every call, and files each distinct name under
 * its folder. Past kMaxPending names it drops them all and sets overflowed. Take hands over what
 * is pending and resets it; Count is a running total that Take never resets.
 */
#include "metadata/content_changes.h"

#include <utility>

#include "metadata/content_folder.h"

namespace doz {
namespace {

// "<dir>META/<name>.meta" names the record of "<dir><name>"; any other path
// "<dir><name>" the content file itself.
std::pair<std::string_view, std::string_view> FolderAndName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  std::string_view dir = path.substr(0, slash + 1);
  std::string_view name = path.substr(slash + 1);
  const std::string_view meta_dir = ContentFolder::kMetaDirName;
  // "a/META/x.meta" gives dir "a/" and name "x"; "META/x.meta" has no '/' before META, so it stays
  // a content path.
  if (name.ends_with(ContentFolder::kMetaSuffix) && dir.size() > meta_dir.size() + 1 &&
      dir.substr(dir.size() - meta_dir.size() - 1, meta_dir.size()) == meta_dir &&
      dir[dir.size() - meta_dir.size() - 2] == '/') {
    dir.remove_suffix(meta_dir.size() + 1);
    name.remove_suffix(ContentFolder::kMetaSuffix.size());
  }
  return {dir, name};
}

}  // namespace

void ContentChangeFeed::Note(std::string_view path) {
  const auto [dir, name] = FolderAndName(path);
  MutexLock lock(mu_);
  ++count_;
  // Once overflowed, only the count grows until Take.
  if (pending_.overflowed) return;
  auto folder = pending_.names.find(dir);
  if (folder == pending_.names.end()) folder = pending_.names.emplace(std::string(dir), std::set<std::string>()).first;
  if (!folder->second.emplace(name).second) return;
  // Only new names count: the 10,001st distinct name across all folders overflows.
  if (++pending_names_ <= kMaxPending) return;
  pending_.names.clear();
  pending_.overflowed = true;
  pending_names_ = 0;
}

uint64_t ContentChangeFeed::Count() const {
  MutexLock lock(mu_);
  return count_;
}

ContentChangeFeed::Changes ContentChangeFeed::Take() {
  MutexLock lock(mu_);
  Changes taken = std::move(pending_);
  pending_ = Changes();
  pending_names_ = 0;
  return taken;
}

ContentChangeFeed& ContentChanges() {
  static ContentChangeFeed feed;
  return feed;
}

}  // namespace doz

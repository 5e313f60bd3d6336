/*
 * Builds a content directory's paths from one directory text and checks outside names before they
 * become path segments. It also finds the network sub-directories an account's content spans: the
 * top plus each plain-named sub-directory holding a META directory, in sorted order. The free
 * functions wrap ContentFolder for callers holding plain strings.
 */
#include "metadata/content_folder.h"

#include <algorithm>

#include "platform/env.h"
#include "platform/path.h"
#include "store/store.h"

namespace doz {

ContentFolder::ContentFolder(std::string dir) : dir_(std::move(dir)) {
  // Every path below is dir_ with text appended directly, so it relies on this trailing '/'.
  dir_ = AsDirPath(dir_);
}

ContentFolder ContentFolder::Of(const AccountRecord& account) {
  return ContentFolder(account.contentpath.str());
}

std::string ContentFolder::File(std::string_view name) const { return dir_ + std::string(name); }

std::string ContentFolder::MetaDir() const { return AsDirPath(dir_ + std::string(kMetaDirName)); }

// For dir "/c/" and name "x" this gives "/c/META/x.meta".
std::string ContentFolder::MetaFile(std::string_view name) const {
  return MetaDir() + std::string(name) + std::string(kMetaSuffix);
}

std::string ContentFolder::PartialDir() const {
  return AsDirPath(dir_ + std::string(kPartialDirName));
}

std::string ContentFolder::PartialFile(std::string_view name) const {
  return PartialDir() + std::string(name);
}

std::optional<ContentFolder> ContentFolder::NetworkFolder(std::string_view network) const {
  // Checked before concatenation, so a network name can neither climb out of dir_ nor nest deeper.
  if (network.empty() || network == "." || network == ".." ||
      network.find('/') != std::string_view::npos || !IsValidFileName(network)) {
    return std::nullopt;
  }
  return ContentFolder(AsDirPath(dir_ + std::string(network)));
}

bool ContentFolder::IsSaveInProgress(std::string_view name) {
  // As WriteFileAtomic names its temporary file.
  const size_t at = name.rfind(".tmp");
  // rfind takes the last ".tmp": "a.meta.tmp123" is true, "a.tmp" (nothing after) and "a.tmp12x"
  // are false.
  if (at == std::string_view::npos || at + 4 == name.size()) return false;
  return name.find_first_not_of("0123456789", at + 4) == std::string_view::npos;
}

std::string MetaFilePath(const std::string& dir, const std::string& name) {
  return ContentFolder(dir).MetaFile(name);
}

std::string ContentDir(const AccountRecord& account) { return ContentFolder::Of(account).dir(); }

std::vector<std::string> ContentDirsAmong(const std::string& dir, std::vector<std::string> names) {
  std::vector<std::string> dirs;
  // No directory, no folders, not even the top.
  if (dir.empty()) return dirs;
  dirs.push_back(dir);
  // Drops META, TEMP and any unsafe name before it is joined into a path.
  std::erase_if(names, [](const std::string& name) { return !IsPlainName(name); });
  // Sorted so the folder order does not depend on the listing's order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    FileInfo info;
    const std::string sub = AsDirPath(dir + name);
    // A failed Stat skips the sub-directory without a word.
    if (env().Stat(ContentFolder(sub).MetaDir(), &info) == 0 && info.is_dir) dirs.push_back(sub);
  }
  return dirs;
}

std::vector<std::string> ContentDirs(const std::string& dir) {
  if (dir.empty()) return {};
  // Only the directories are listed: the content files around them may
  // number thousands.
  std::vector<std::string> names;
  // When the listing fails, the top alone is still covered.
  if (env().ListSubDirs(dir, &names) != 0) return {dir};
  return ContentDirsAmong(dir, std::move(names));
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxPlainNameBytes ||
      SameFileName(name, ContentFolder::kMetaDirName) ||
      SameFileName(name, ContentFolder::kPartialDirName)) {
    return false;
  }
  for (unsigned char c : name) {
    // Bytes from 0x80 up pass, so multi-byte names are kept.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  // What the file system itself would refuse or take for another name
  // (Windows: ':', device names, a trailing dot or blank).
  return IsValidFileName(name);
}

std::string PrintableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Only control bytes are replaced; the length stays the same.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

bool IsUpgradeName(std::string_view fname) {
  // The -1 leaves out the terminating NUL; substr clamps, so a shorter name compares unequal.
  return fname.substr(0, sizeof(kUpgradePrefix) - 1) == kUpgradePrefix;
}

}  // namespace doz

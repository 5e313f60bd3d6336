// The layout of a content directory and the rules for the names in it, in
// one place:
//
//   <dir>name                  a content file, always whole
//   <dir>META/name.meta        its record (metadata/metadata.h)
//   <dir>META/name.meta.tmp<pid>  a record save under way
//   <dir>TEMP/name             a download under way; it takes its final name
//                              in one rename once it is whole (one cut short
//                              may wait here to be resumed, tagged with
//                              kResumeTag: inbox/partial_download.h)
//   <dir><network>/...         the copies a second network delivered, in the
//                              same layout
//
// The binary directory holds upgrade downloads in the same way (TEMP/).
// No delivery and no network may take the names META and TEMP: every name
// from a server passes IsPlainName before any use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doz {

struct AccountRecord;

class ContentFolder {
 public:
  static constexpr std::string_view kMetaDirName = "META";
  static constexpr std::string_view kPartialDirName = "TEMP";
  // A content file's record is META/<name> with this added.
  static constexpr std::string_view kMetaSuffix = ".meta";
  // The file tag (Env::SetFileTag) of a partial download kept to be
  // resumed: the version of the file it holds the start of. The one name
  // of it: the download writes it, the leftover sweep keeps what has it.
  static constexpr const char* kResumeTag = "dozurav.resume";

  ContentFolder() = default;
  // `dir` with a '/' added when it has none; an empty text stays empty (no
  // folder).
  explicit ContentFolder(std::string dir);
  // The account's content directory (its contentpath).
  static ContentFolder Of(const AccountRecord& account);

  bool empty() const { return dir_.empty(); }
  // The directory, ending with '/'.
  const std::string& dir() const { return dir_; }

  std::string File(std::string_view name) const;
  std::string MetaDir() const;
  std::string MetaFile(std::string_view name) const;
  std::string PartialDir() const;
  std::string PartialFile(std::string_view name) const;
  // The sub-directory of `network`'s copies; none when the name is not one
  // path segment (empty, ".", "..", or holding "/").
  [[nodiscard]] std::optional<ContentFolder> NetworkFolder(std::string_view network) const;

  // True for the name of a record save under way: "<name>.tmp<digits>".
  static bool IsSaveInProgress(std::string_view file_name);

 private:
  std::string dir_;
};

// "<dir>META/<name>.meta" (ContentFolder(dir).MetaFile(name)).
std::string MetaFilePath(const std::string& dir, const std::string& name);

// The content directory of an account: its contentpath, ending with '/';
// empty when the account has none (ContentFolder::Of(account).dir()).
std::string ContentDir(const AccountRecord& account);

// The directories of an account's content that revocation and expiry
// cover: the content directory itself and each of its network
// sub-directories (a sub-directory, other than META and TEMP, that holds a
// META directory), each ending with '/'.
std::vector<std::string> ContentDirs(const std::string& dir);
// The same for the directories `names` found in `dir` (any order).
std::vector<std::string> ContentDirsAmong(const std::string& dir, std::vector<std::string> names);

// ---- Names ------------------------------------------------------------------

// Longest name that can be stored: the file system allows 255 bytes per
// name, and a content file's record is written as "<name>.meta.tmp<pid>"
// (a process id has at most 7 digits) before it is renamed into place.
inline constexpr size_t kMaxPlainNameBytes = 239;

// True when `name` can be used as a single file or directory name inside a
// content directory: not empty, not "." or "..", not "META" or "TEMP", at
// most 239 bytes, and without "/", "\" or a control character. Names from a
// server are checked before any use.
bool IsPlainName(std::string_view name);
// The name as it may appear in a log line (control characters as '?').
std::string PrintableName(std::string_view name);

// Upgrades of the program itself are delivered under names with this prefix.
inline constexpr char kUpgradePrefix[] = "upgrade_dozurav_";
bool IsUpgradeName(std::string_view fname);

}  // namespace doz

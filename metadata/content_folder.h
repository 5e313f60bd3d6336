// The layout of a content directory, in one place:
//
//   <dir>name                  a content file, always whole
//   <dir>META/name.meta        its metadata file (metadata/metadata.h)
//   <dir>META/name.meta.tmp<pid>  a metadata save under way
//   <dir>TEMP/name             a download under way; it takes its final name
//                              in one rename once it is whole (one cut short
//                              may wait here to be resumed)
//   <dir><network>/...         the copies a second network delivered, in the
//                              same layout
//
// The binary directory holds upgrade downloads in the same way (TEMP/).
// No delivery and no network may take the names META and TEMP.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace doz {

struct AccountRecord;

class ContentFolder {
 public:
  static constexpr std::string_view kMetaDirName = "META";
  static constexpr std::string_view kPartialDirName = "TEMP";
  // A content file's record is META/<name> with this added.
  static constexpr std::string_view kMetaSuffix = ".meta";
  // The file tag (Env::SetFileTag) of a partial download kept to be
  // resumed: the version of the file it holds the start of.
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
  std::optional<ContentFolder> NetworkFolder(std::string_view network) const;

  // True for the name of a metadata save under way: "<name>.tmp<digits>".
  static bool IsSaveInProgress(std::string_view file_name);

 private:
  std::string dir_;
};

}  // namespace doz

#include "metadata/content_folder.h"

#include "store/store.h"

namespace doz {

ContentFolder::ContentFolder(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
}

ContentFolder ContentFolder::Of(const AccountRecord& account) {
  return ContentFolder(account.contentpath.str());
}

std::string ContentFolder::File(std::string_view name) const { return dir_ + std::string(name); }

std::string ContentFolder::MetaDir() const { return dir_ + std::string(kMetaDirName) + "/"; }

std::string ContentFolder::MetaFile(std::string_view name) const {
  return MetaDir() + std::string(name) + std::string(kMetaSuffix);
}

std::string ContentFolder::PartialDir() const { return dir_ + std::string(kPartialDirName) + "/"; }

std::string ContentFolder::PartialFile(std::string_view name) const {
  return PartialDir() + std::string(name);
}

std::optional<ContentFolder> ContentFolder::NetworkFolder(std::string_view network) const {
  if (network.empty() || network == "." || network == ".." ||
      network.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return ContentFolder(dir_ + std::string(network) + "/");
}

bool ContentFolder::IsSaveInProgress(std::string_view name) {
  // As WriteFileAtomic names its temporary file.
  const size_t at = name.rfind(".tmp");
  if (at == std::string_view::npos || at + 4 == name.size()) return false;
  return name.find_first_not_of("0123456789", at + 4) == std::string_view::npos;
}

}  // namespace doz

// The content listing's pieces that the whole document (xmlout.cc) and its
// pages (listing_pages.cc) share: the query's options, a listed file, the
// folders listed, and the writing of a file's element. Only console/
// includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "webserver/reply.h"
#include "webserver/routes.h"

namespace doz::listing {

constexpr size_t kMaxQueryChars = 1024;
constexpr size_t kMaxPatternChars = 31;
constexpr size_t kMaxIsciChars = 31;
constexpr size_t kMaxTitleSource = 260;

enum class SortKey {
  kTitle,
  kDue,
  kExpire,
  kId,
  kSize,
  kLength,
  kIcon,
  kIsci,
  kNetwork,
  kDownloadTime
};

struct SortOption {
  std::string_view param;
  SortKey key;
  const char* shown;  // the sort element's text
};
// fixed text
constexpr SortOption kSortOptions[] = {
    {"sort=title", SortKey::kTitle, "title"},
    {"sort=due", SortKey::kDue, "due"},
    {"sort=expire", SortKey::kExpire, "expire"},
    {"sort=id", SortKey::kId, "id"},
    {"sort=size", SortKey::kSize, "size"},
    {"sort=length", SortKey::kLength, "length"},
    {"sort=icon", SortKey::kIcon, "type"},
    {"sort=isci", SortKey::kIsci, "isci"},
    {"sort=network", SortKey::kNetwork, "network"},
    {"sort=downloadtime", SortKey::kDownloadTime, "downloadtime"},
};

struct Options {
  const SortOption* sort = &kSortOptions[1];  // due
  bool up = false;                            // order=down
  std::vector<std::string> filters;
  int filter_index = -1;
  std::optional<std::string> phrase;
  std::string sort_string, filter_string, search_string;
  // The page asked for: the raw values of "offset=" and "count=", absent
  // when the query has none (the whole document).
  std::optional<std::string_view> offset, count;
};

struct Listed {
  std::string fname;  // the directory entry name
  int64_t size = 0;
  int64_t secs = 0;
  int64_t due = 0, kill = 0, downloaded = 0;
  std::optional<std::string> network;  // absent when the file has no .meta file
  std::string title;
  std::optional<std::string> isci;
  std::optional<std::string> icon;
  std::string key;
  std::string network_title, network_isci;  // from the .meta file; empty when none
};

struct Directory {
  std::string path;
  std::string key;
};

// The options of a query.
Options ParseOptions(const Query& query);
// Each account's content directory (key: its serial) and its network
// sub-directory (key: serial + "s"); a directory already listed keeps its
// first key.
std::vector<Directory> Directories();
// `meta_dir`: the directory's META folder, open; null when it could not be
// opened (each record is then looked for by its path).
Listed MakeRecord(const Directory& dir, DirReader* meta_dir, const DirEntry& entry);
// How many content files the directories hold, whatever their names.
int64_t HeldFiles(const std::vector<Directory>& dirs);
// Appends the file's element to the document.
void AddFile(std::string& r, const Listed& f, int64_t now);
// The options block of the document, from "<content>" to "</options>";
// `page`: the paged form's offset and count, written last.
void AppendOptions(std::string& doc, const Options& o,
                   std::optional<std::pair<int64_t, int64_t>> page = std::nullopt);
// The paged form: one page of the listing, or a refusal of its values.
Reply PagedListing(Options& o);

}  // namespace doz::listing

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
  const char* icon = nullptr;  // from the icon table; none without an extension
  std::string network_title, network_isci;  // from the .meta file; empty when none
  // Where the whole document found it: its directory's place in the list,
  // and the first filter pattern that listed it.
  uint32_t dir = 0;
  uint32_t pattern = 0;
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
// The title and ISCI code a file name gives, and its icon.
void DeriveTitle(const std::string& fname, Listed* file);
const char* IconFor(std::string_view fname);
// How many content files the directories hold, whatever their names.
int64_t HeldFiles(const std::vector<Directory>& dirs);
// The local date texts of one document ("MM-DD-YYYY hh:mm:ss"): its times
// fall in few hours, and each hour is broken down once.
class LocalTimes {
 public:
  // False when `t` cannot be shown so (FormatLocalDateTime's text, if
  // any, is then the one to show).
  bool Chars(int64_t t, char (&out)[19]);

 private:
  struct Hour {
    int64_t hour = INT64_MIN;  // since 1970, UTC
    bool steady = false;       // one local date and one offset all through it
    char date[10] = {};        // "MM-DD-YYYY"
    int64_t first = 0;         // the local second of the day of its start
  };
  Hour hours_[16];
};
// Appends the file's element to the document; `key`: its directory's.
void AddFile(std::string& r, const Listed& f, std::string_view key, int64_t now,
             LocalTimes& times);
// The options block of the document, from "<content>" to "</options>";
// `page`: the paged form's offset and count, written last.
void AppendOptions(std::string& doc, const Options& o,
                   std::optional<std::pair<int64_t, int64_t>> page = std::nullopt);
// The paged form: one page of the listing, or a refusal of its values.
Reply PagedListing(Options& o);

}  // namespace doz::listing

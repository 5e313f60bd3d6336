// The content listing in pages. A query with "count=" (and "offset=")
// asks for one page of the listing instead of the whole document: the files
// matching the filters and the phrase are counted (total) and sorted as the
// console page shows them, and only the `count` files from `offset` on are
// written. At 100,000 files that must stay quick, so the paged form reads
// the folders from the listing the console keeps between requests
// (kept_listing.h), and sorting picks out the page (partial sort) instead of
// ordering every file.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/number.h"
#include "console/console.h"
#include "console/kept_listing.h"
#include "console/listing.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "store/store.h"

namespace doz {
namespace listing {
namespace {

constexpr int64_t kMaxPageFiles = 1000;
constexpr int64_t kDefaultPageFiles = 100;  // "offset=" without "count="

// A whole number of at most nine digits, nothing else.
std::optional<int64_t> PageNumber(std::string_view text) {
  if (text.size() > 9) return std::nullopt;
  return ParseDigits(text);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Texts as the console page orders them: without case, and a run of
// digits by its value ("Spot 9" before "Spot 10").
int NaturalCompare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      while (i < a.size() && a[i] == '0') ++i;
      while (j < b.size() && b[j] == '0') ++j;
      size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      if (ei - i != ej - j) return ei - i < ej - j ? -1 : 1;
      if (int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    const auto ca = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto cb = static_cast<unsigned char>(AsciiLower(b[j]));
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  const size_t left_a = a.size() - i, left_b = b.size() - j;
  return left_a == left_b ? 0 : (left_a < left_b ? -1 : 1);
}

// True when `text` holds `lower` (lower-case) without regard to case.
bool ContainsNoCase(std::string_view text, std::string_view lower) {
  if (lower.empty()) return true;
  if (text.size() < lower.size()) return false;
  for (size_t i = 0; i + lower.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lower.size() && AsciiLower(text[i + k]) == lower[k]) ++k;
    if (k == lower.size()) return true;
  }
  return false;
}

// One file of the paged listing, with what the page sorts it by.
struct PageRow {
  const Listed* f;
  uint32_t dir;                  // the directory's place in the list
  uint32_t pattern;              // the first filter pattern it matches
  std::string_view title, isci;  // as the page shows them
};

// Ascending, as the page's arrows show it: texts A to Z, numbers smallest
// first; ties by title, then by name and folder, so every page is cut from
// one order.
int CompareRows(const PageRow& a, const PageRow& b, SortKey key) {
  auto number = [](int64_t x, int64_t y) { return x == y ? 0 : (x < y ? -1 : 1); };
  int c = 0;
  switch (key) {
    case SortKey::kTitle:
      break;
    case SortKey::kIsci:
      c = NaturalCompare(a.isci, b.isci);
      break;
    case SortKey::kSize:
      c = number(a.f->size, b.f->size);
      break;
    case SortKey::kLength:
      c = number(a.f->secs, b.f->secs);
      break;
    case SortKey::kIcon:
      c = NaturalCompare(a.f->icon != nullptr ? a.f->icon : "", b.f->icon != nullptr ? b.f->icon : "");
      break;
    case SortKey::kDue:
      c = number(a.f->due, b.f->due);
      break;
    case SortKey::kExpire:
      c = number(a.f->kill, b.f->kill);
      break;
    case SortKey::kNetwork:
      c = NaturalCompare(a.f->network.value_or("No Network"), b.f->network.value_or("No Network"));
      break;
    case SortKey::kDownloadTime:
      c = number(a.f->downloaded, b.f->downloaded);
      break;
    case SortKey::kId:
      // The scan order: folder, pattern, name.
      if (a.dir != b.dir) return a.dir < b.dir ? -1 : 1;
      if (a.pattern != b.pattern) return a.pattern < b.pattern ? -1 : 1;
      return a.f->fname.compare(b.f->fname);
  }
  if (c == 0) c = NaturalCompare(a.title, b.title);
  if (c == 0) c = a.f->fname.compare(b.f->fname);
  if (c == 0) c = number(a.dir, b.dir);
  return c;
}

// Which of the filter patterns a name matches: an ending ("*.mp3") is
// compared without case here; any other pattern by the folder's listing
// (the same match as the whole document's).
class PatternMatch {
 public:
  PatternMatch(const std::vector<std::string>& patterns, const std::string& dir) {
    for (const std::string& p : patterns) {
      Pattern m;
      if (p == "*.*" || p == "*") {
        m.all = true;
      } else if (p.size() > 1 && p[0] == '*' && p.find_first_of("*?[\\", 1) == std::string::npos) {
        m.ending = p.substr(1);
      } else {
        std::vector<DirEntry> entries;
        if (env().ListDirTypes(dir, p, &entries) == 0) {
          for (DirEntry& e : entries) m.names.insert(std::move(e.name));
        }
      }
      patterns_.push_back(std::move(m));
    }
  }
  // The first pattern `name` matches; -1 when none does.
  int First(std::string_view name) const {
    for (size_t i = 0; i < patterns_.size(); ++i) {
      const Pattern& p = patterns_[i];
      if (p.all) return static_cast<int>(i);
      if (!p.ending.empty()) {
        if (name.size() >= p.ending.size() &&
            EqualsNoCase(name.substr(name.size() - p.ending.size()), p.ending)) {
          return static_cast<int>(i);
        }
      } else if (p.names.contains(std::string(name))) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }

 private:
  struct Pattern {
    bool all = false;
    std::string ending;
    std::unordered_set<std::string> names;
  };
  std::vector<Pattern> patterns_;
};

// A refused paging value: a document naming it.
Reply Refused(std::string_view name, std::string_view why) {
  // fixed text: the refusal's lines
  std::string doc = kConsoleXmlHead;
  doc += "    <content>\r\n";
  doc += StrFormat("        <refused name=\"%s\">%s</refused>\r\n", std::string(name).c_str(),
                   XmlEscape(why).c_str());
  doc += "    </content>\r\n";
  doc += "</xml>\r\n";
  return Reply::Xml(std::move(doc));
}

}  // namespace

Reply PagedListing(Options& o) {
  const std::optional<int64_t> count = o.count ? PageNumber(*o.count) : kDefaultPageFiles;
  if (!count || *count < 1 || *count > kMaxPageFiles) {
    return Refused("count", StrFormat("A page holds from 1 to %lld files.",
                                      static_cast<long long>(kMaxPageFiles)));
  }
  const std::optional<int64_t> offset = o.offset ? PageNumber(*o.offset) : 0;
  if (!offset) return Refused("offset", "The offset is a whole number from 0 on.");

  static const std::vector<std::string> kAll = {"*.*"};
  const std::vector<std::string>& patterns = o.filters.empty() ? kAll : o.filters;
  const std::vector<Directory> dirs = Directories();
  // Before the folders are read: a change while they are shows as another
  // version at the page's next look.
  const std::string version = ListingVersion(dirs);
  KeptListing& kept = TheKeptListing();
  MutexLock lock(kept.mutex());
  kept.Update(dirs);

  std::vector<PageRow> rows;
  int64_t held = 0;
  std::unordered_set<std::string_view> bare_names;
  bool examined = false;
  std::string phrase;
  if (o.phrase) phrase = AsciiLower(*o.phrase);
  for (size_t d = 0; d < dirs.size(); ++d) {
    const std::vector<KeptFile>& files = kept.Files(d);
    held += static_cast<int64_t>(files.size());
    if (files.empty()) continue;
    const PatternMatch match(patterns, dirs[d].path);
    rows.reserve(rows.size() + files.size());
    for (const KeptFile& cached : files) {
      const Listed& f = cached.file;
      const int pattern = match.First(f.fname);
      if (pattern < 0) continue;
      // A file without metadata is listed once, even when another
      // directory holds a file of the same name.
      if (!f.network && !bare_names.insert(f.fname).second) continue;
      examined = true;
      if (o.phrase && !ContainsNoCase(f.title, phrase) &&
          !ContainsNoCase(f.network_title, phrase) && !ContainsNoCase(f.network_isci, phrase) &&
          !ContainsNoCase(f.isci.value_or(""), phrase)) {
        continue;
      }
      const std::string_view title = !f.network_title.empty() ? std::string_view(f.network_title)
                                     : !f.title.empty()       ? std::string_view(f.title)
                                                              : std::string_view(f.fname);
      const std::string_view isci = !f.network_isci.empty() ? std::string_view(f.network_isci)
                                    : f.isci                ? std::string_view(*f.isci)
                                                            : std::string_view();
      rows.push_back({&f, static_cast<uint32_t>(d), static_cast<uint32_t>(pattern), title, isci});
    }
  }
  if (o.phrase && examined) *o.phrase = phrase;

  // Only the page is put in order: the files before it are picked out
  // (nth_element), then the page's own are sorted.
  const SortKey key = o.sort->key;
  const bool down = o.up ? false : key != SortKey::kId;
  auto before = [key, down](const PageRow& a, const PageRow& b) {
    return down ? CompareRows(b, a, key) < 0 : CompareRows(a, b, key) < 0;
  };
  const auto total = static_cast<int64_t>(rows.size());
  const int64_t first = std::min(*offset, total);
  const int64_t last = std::min(first + *count, total);
  if (first > 0 && first < total)
    std::nth_element(rows.begin(), rows.begin() + first, rows.end(), before);
  std::partial_sort(rows.begin() + first, rows.begin() + last, rows.end(), before);

  const int64_t now = CurrentTime();
  std::string doc = kConsoleXmlHead;
  doc.reserve(1024 + static_cast<size_t>(last - first) * 900);
  AppendOptions(doc, o, std::make_pair(*offset, *count));
  // fixed text: the document's lines
  doc += "        <files>\r\n";
  LocalTimes times;
  for (int64_t i = first; i < last; ++i) {
    const PageRow& row = rows[static_cast<size_t>(i)];
    AddFile(doc, *row.f, dirs[row.dir].key, now, times);
  }
  doc += "        </files>\r\n";
  doc += StrFormat("        <total>%lld</total>\r\n", static_cast<long long>(total));
  doc += StrFormat("        <now>%lld</now>\r\n", static_cast<long long>(now));
  doc += StrFormat("        <version>%s</version>\r\n", version.c_str());
  if (total == 0) doc += StrFormat("        <held>%lld</held>\r\n", static_cast<long long>(held));
  doc += "    </content>\r\n";
  doc += "</xml>\r\n";
  return Reply::Xml(std::move(doc));
}

}  // namespace listing

// The console's listing file: opened at the start, written at the stop and
// every 10 minutes while the listing changes.
void OpenContentListing() {
  listing::KeptListing& kept = listing::TheKeptListing();
  MutexLock lock(kept.mutex());
  kept.OpenSaved(WwwDir() + listing::KeptListing::kFileName);
}

void SaveContentListing(bool due_only) {
  const std::vector<listing::Directory> dirs = listing::Directories();
  listing::KeptListing& kept = listing::TheKeptListing();
  const std::string path = WwwDir() + listing::KeptListing::kFileName;
  std::optional<std::string> text;
  uint64_t at = 0;
  {
    MutexLock lock(kept.mutex());
    text = kept.TextToSave(dirs, path, due_only, &at);
  }
  if (!text) return;
  if (const int rc = WriteFileAtomic(path, *text, FileAccess::kPrivate); rc != 0) {
    AppendToLogFormatted(kLogTrace, "The content listing could not be kept in %s (%s).",
                         path.c_str(), SystemErrorText(rc).c_str());
    return;
  }
  MutexLock lock(kept.mutex());
  kept.Saved(path, at);
}

std::string ContentListingVersion() { return listing::ListingVersion(listing::Directories()); }

}  // namespace doz

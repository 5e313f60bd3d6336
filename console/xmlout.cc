// xmlout: the content page. Lists the content files of every account's
// content directory and of its network sub-directory, with what their
// `.meta` files say, filtered by name patterns and a search phrase and
// sorted by the key the page asks for.
//
// The account list is read through a snapshot taken under the account lock;
// content and `.meta` files are read without a lock (the inbox thread writes
// them whole and moves content into place only when complete).
//
// Every value written into the document is XML-escaped, so names holding
// "<", "&" or quotes cannot break the page.
//
// Beside the elements every reader knows, each file carries what its .meta
// file says the network calls it (networktitle, networkisci), its exact
// size (bytes), its times in seconds since 1970 (duetime, expiretime,
// downloadedtime) and its state on air (state); the play length (secs) is
// the one its .meta file keeps, so the content file is read only when that
// has none. After the files come the service's time (now) and, when no
// file is listed, how many the folders hold (held). docs/status.md lists
// them.
//
// A query with "count=" (and "offset=") asks for one page instead
// (listing_pages.cc); one without gets the whole document exactly as before:
// the stations' tools read it.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/number.h"
#include "console/console.h"
#include "console/listing.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "metadata/audio_length.h"
#include "metadata/metadata.h"
#include "platform/env.h"
#include "platform/std_streams.h"
#include "store/store.h"
#include "webserver/server_progress.h"
namespace doz {
namespace listing {

// The pieces of the query (split at "&" and line feed), each compared
// without case as a prefix. The strings echo the raw pieces for the page to
// build its links from; filter patterns and the phrase are URL-decoded.
Options ParseOptions(const Query& query) {
  Options o;
  for (std::string_view piece : query.Pieces(kMaxQueryChars)) {
    std::string echoed = "&amp;" + XmlEscape(piece);
    bool sort_piece = false;
    for (const SortOption& option : kSortOptions) {
      if (StartsWithNoCase(piece, option.param)) {
        o.sort = &option;
        sort_piece = true;
        break;
      }
    }
    if (sort_piece) {
      o.sort_string += echoed;
    } else if (StartsWithNoCase(piece, "order=up")) {
      o.up = true;
      o.sort_string += echoed;
    } else if (StartsWithNoCase(piece, "order=down")) {
      o.up = false;
      o.sort_string += echoed;
    } else if (StartsWithNoCase(piece, "contains=")) {
      o.phrase = UrlDecode(piece.substr(9));
      o.search_string += echoed;
    } else if (StartsWithNoCase(piece, "filterIndex=")) {
      o.filter_index = static_cast<int>(
          std::clamp<int64_t>(LeadingInt64(piece.substr(12)), INT32_MIN, INT32_MAX));
      o.filter_string += echoed;
    } else if (StartsWithNoCase(piece, "filter=")) {
      o.filters.push_back(CutTo(UrlDecode(piece.substr(7)), kMaxPatternChars));
      o.filter_string += echoed;
    } else if (StartsWithNoCase(piece, "offset=")) {
      o.offset = piece.substr(7);
    } else if (StartsWithNoCase(piece, "count=")) {
      o.count = piece.substr(6);
    }
  }
  return o;
}

// Each account's content directory (key: its serial) and its network
// sub-directory (key: serial + "s"); a directory already listed keeps its
// first key.
std::vector<Directory> Directories() {
  std::vector<AccountRecord> accounts;
  {
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    accounts = list.Snapshot();
  }
  std::vector<Directory> dirs;
  auto add = [&dirs](std::string path, std::string key) {
    for (const Directory& d : dirs) {
      if (d.path == path) return;
    }
    dirs.push_back({std::move(path), std::move(key)});
  };
  for (const AccountRecord& a : accounts) {
    const ContentFolder content = ContentFolder::Of(a);
    if (content.empty()) continue;  // no directory to list
    std::string serial = a.serial.str();
    add(content.dir(), serial);
    // A network name that is not one path segment names no sub-directory.
    if (std::optional<ContentFolder> sub = content.NetworkFolder(a.network.view())) {
      add(sub->dir(), serial + "s");
    }
  }
  return dirs;
}

// Title and ISCI from the file name: the name without its extension; the
// text in the first "(" ... ")" is the ISCI and is taken out with its
// parentheses; "_" after the first character becomes a space; the first
// letter and each letter after a space are upper-cased.
void DeriveTitle(const std::string& fname, Listed* file) {
  std::string t = fname.substr(0, std::min(fname.size(), kMaxTitleSource));
  size_t dot = t.rfind('.');
  if (dot != std::string::npos && dot > 0) t.resize(dot);
  size_t open = t.find('(');
  size_t close = t.find(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    file->isci = CutTo(t.substr(open + 1, close - open - 1), kMaxIsciChars);
    t.erase(open, close - open + 1);
  }
  for (size_t i = 1; i < t.size(); ++i) {
    if (t[i] == '_') t[i] = ' ';
  }
  for (size_t i = 0; i < t.size(); ++i) {
    if ((i == 0 || t[i - 1] == ' ') && t[i] >= 'a' && t[i] <= 'z') {
      t[i] = static_cast<char>(t[i] - 'a' + 'A');
    }
  }
  file->title = std::move(t);
}

struct IconEntry {
  std::string_view key;
  const char* icon;
};
// Searched in order for a key contained in the extension's first four
// characters (dot included, lower-cased).
// fixed text
constexpr IconEntry kIcons[] = {
    {"txt", "text.gif"},    {"rtf", "text.gif"},  {"bmp", "bin.gif"},    {"gif", "bin.gif"},
    {"jpg", "bin.gif"},     {"mp2", "audio.gif"}, {"mp3", "audio.gif"},  {"m4a", "audio.gif"},
    {"m4p", "audio.gif"},   {"mp4", "audio.gif"}, {"mid", "audio.gif"},
    {"wav", "audio.gif"},   {"aac", "audio.gif"}, {"wma", "audio.gif"},  {"pdf", "pdf.gif"},
    {"xml", "xml.gif"},     {"xls", "excel.gif"}, {"xlsx", "excel.gif"}, {"doc", "msword.gif"},
    {"docx", "msword.gif"}, {"html", "html.gif"}, {"htm", "html.gif"},
};

const char* IconFor(std::string_view fname) {
  const size_t dot = fname.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  // The four characters searched begin with the dot: a key of three letters
  // can only be the three after it, and one of four never fits.
  if (fname.size() - dot < 4) return "bin.gif";
  const char ext[3] = {AsciiLower(fname[dot + 1]), AsciiLower(fname[dot + 2]),
                       AsciiLower(fname[dot + 3])};
  for (const IconEntry& e : kIcons) {
    if (e.key.size() == sizeof ext && std::memcmp(e.key.data(), ext, sizeof ext) == 0) return e.icon;
  }
  return "bin.gif";
}

namespace {

// A record's text with where its values lie. One per thread, read into
// again for each file: a listing reads thousands.
class ListedRecord : public RecordValues {
 public:
  // Reads the record of `name` in `dir` (through `meta_dir` when open);
  // false when there is none. *error: another failure to read it, which
  // gives an empty text.
  bool Read(const Directory& dir, DirReader* meta_dir, const std::string& name, int* error) {
    int rc = 0;
    if (meta_dir != nullptr) {
      meta_name_.assign(name).append(ContentFolder::kMetaSuffix);
      rc = meta_dir->ReadFile(meta_name_, &text_, kReadBytes);
    } else {
      rc = ReadWholeFile(ContentFolder(dir.path).MetaFile(name), &text_, kReadBytes);
    }
    *error = 0;
    if (rc == ENOENT || rc == ENOTDIR) return false;
    if (rc != 0) {
      *error = rc;
      text_.clear();
    }
    Split();
    return true;
  }

 private:
  std::string meta_name_;
};

}  // namespace

// `meta_dir`: the directory's META folder, open; null when it could not be
// opened (each record is then looked for by its path).
Listed MakeRecord(const Directory& dir, DirReader* meta_dir, const DirEntry& entry) {
  Listed f;
  f.fname = entry.name;
  f.size = entry.size;
  int error = 0;
  thread_local ListedRecord record;
  if (record.Read(dir, meta_dir, entry.name, &error)) {
    if (error != 0) {
      // fixed text
      StdErr(StrFormat("DiskFile::OpenFile CreateFile Error (%d) for path '%s'\n", error,
                       ContentFolder(dir.path).MetaFile(entry.name).c_str()));
    }
    // Every value from one pass over the record.
    f.due = record.duedate();
    f.kill = record.killdate();
    f.network = std::string(record.network());
    f.downloaded = record.downloaded();
    f.network_title = std::string(record.title());
    f.network_isci = std::string(record.isci());
    if (const std::string_view secs = record.secs(); !secs.empty()) {
      f.secs = std::llround(std::clamp(LeadingDouble(secs), 0.0, 1e12));
    } else {
      // A record from before play lengths were kept: the file says.
      f.secs = EstimateAudioSeconds(dir.path + entry.name, entry.size);
    }
  } else {
    ServerTrace(StrFormat("Here I would delete %s and return...\n",  // fixed text
                          (dir.path + entry.name).c_str()));
    f.secs = EstimateAudioSeconds(dir.path + entry.name, entry.size);
  }
  DeriveTitle(f.fname, &f);
  f.icon = IconFor(f.fname);
  return f;
}

std::vector<Listed> Scan(const std::vector<Directory>& dirs,
                         const std::vector<std::string>& filters) {
  static const std::vector<std::string> kAll = {"*.*"};
  const std::vector<std::string>& patterns = filters.empty() ? kAll : filters;
  // Each directory's entries for each pattern, listed first, so the files
  // are made in one block of the right size.
  struct Listing {
    uint32_t dir;
    uint32_t pattern;
    std::vector<DirEntry> entries;
  };
  std::vector<Listing> listings;
  size_t entries = 0;
  for (size_t d = 0; d < dirs.size(); ++d) {
    for (size_t p = 0; p < patterns.size(); ++p) {
      Listing l;
      l.dir = static_cast<uint32_t>(d);
      l.pattern = static_cast<uint32_t>(p);
      if (env().ListDir(dirs[d].path, patterns[p], &l.entries) != 0) continue;
      entries += l.entries.size();
      listings.push_back(std::move(l));
    }
  }
  std::vector<Listed> files;
  files.reserve(entries);
  std::set<std::string> seen;        // paths of the files listed
  std::set<std::string> bare_names;  // names of the files listed without metadata
  std::unique_ptr<DirReader> meta_dir;
  size_t meta_dir_of = SIZE_MAX;
  for (const Listing& l : listings) {
    const Directory& dir = dirs[l.dir];
    if (meta_dir_of != l.dir) {
      meta_dir_of = l.dir;
      if (env().OpenDirReader(ContentFolder(dir.path).MetaDir(), &meta_dir) != 0) meta_dir.reset();
    }
    for (const DirEntry& entry : l.entries) {
      if (entry.size == 0 || entry.is_dir) continue;
      // One file is listed once, however many patterns match it (one
      // pattern lists each file once).
      if (patterns.size() > 1 && !seen.insert(dir.path + entry.name).second) continue;
      Listed f = MakeRecord(dir, meta_dir.get(), entry);
      // A file without metadata is listed once, even when another
      // directory holds a file of the same name.
      if (!f.network && !bare_names.insert(f.fname).second) continue;
      f.dir = l.dir;
      f.pattern = l.pattern;
      files.push_back(std::move(f));
    }
  }
  return files;
}

// The files in the order asked for (records are large: their addresses are
// sorted, not the records). Files the key does not tell apart keep the
// scan order: folder, then filter pattern, then name (the order a folder
// lists its names in is the file system's own, so it is not used). A merge
// sort: it compares fewer times than std::sort.
std::vector<const Listed*> Sort(const std::vector<Listed>& files, SortKey key, bool up) {
  std::vector<const Listed*> order;
  order.reserve(files.size());
  for (const Listed& f : files) order.push_back(&f);
  auto scan_order = [](const Listed* a, const Listed* b) {
    if (a->dir != b->dir) return a->dir < b->dir;
    if (a->pattern != b->pattern) return a->pattern < b->pattern;
    return a->fname < b->fname;
  };
  if (key == SortKey::kId) {  // every id is 0: the scan order stays
    std::sort(order.begin(), order.end(), scan_order);
    return order;
  }
  auto text = [key](const Listed& f) -> std::string_view {
    switch (key) {
      case SortKey::kTitle:
        return f.title;
      case SortKey::kIcon:
        return f.icon != nullptr ? std::string_view(f.icon) : std::string_view();
      case SortKey::kIsci:
        return f.isci ? std::string_view(*f.isci) : std::string_view();
      case SortKey::kNetwork:
        return f.network ? std::string_view(*f.network) : std::string_view("No Network");
      default:
        return {};
    }
  };
  auto number = [key](const Listed& f) -> int64_t {
    switch (key) {
      case SortKey::kDue:
        return f.due;
      case SortKey::kExpire:
        return f.kill;
      case SortKey::kSize:
        return f.size;
      case SortKey::kLength:
        return f.secs;
      case SortKey::kDownloadTime:
        return f.downloaded;
      default:
        return 0;
    }
  };
  const bool by_text = key == SortKey::kTitle || key == SortKey::kIcon || key == SortKey::kIsci ||
                       key == SortKey::kNetwork;
  // Texts: "up" is A to Z. Numbers: "down" is smallest (earliest) first.
  std::stable_sort(order.begin(), order.end(), [&](const Listed* a, const Listed* b) {
    if (by_text) {
      if (const int c = CompareNoCase(text(*a), text(*b)); c != 0) return up ? c < 0 : c > 0;
    } else if (const int64_t x = number(*a), y = number(*b); x != y) {
      return up ? x > y : x < y;
    }
    return scan_order(a, b);
  });
  return order;
}

// How many content files the directories hold, whatever their names.
int64_t HeldFiles(const std::vector<Directory>& dirs) {
  std::set<std::string> names;
  for (const Directory& dir : dirs) {
    std::vector<DirEntry> entries;
    if (env().ListDir(dir.path, "*.*", &entries) != 0) continue;
    for (const DirEntry& e : entries) {
      if (e.size > 0 && !e.is_dir) names.insert(dir.path + e.name);
    }
  }
  return static_cast<int64_t>(names.size());
}

}  // namespace listing

using namespace listing;  // the pieces this file defines above

Reply xmlout(const Query& query) {
  Options o = ParseOptions(query);
  if (o.count || o.offset) return PagedListing(o);
  const std::vector<Directory> dirs = Directories();
  std::vector<Listed> files = Scan(dirs, o.filters);
  const int64_t now = CurrentTime();

  if (o.phrase && !files.empty()) {
    *o.phrase = AsciiLower(*o.phrase);
    const std::string& phrase = *o.phrase;
    // The titles and ISCI codes of the file name and of the network.
    std::erase_if(files, [&phrase](const Listed& f) {
      for (std::string_view text : {std::string_view(f.title), std::string_view(f.network_title),
                                    std::string_view(f.network_isci)}) {
        if (AsciiLower(text).find(phrase) != std::string::npos) return false;
      }
      return AsciiLower(f.isci.value_or("")).find(phrase) == std::string::npos;
    });
  }
  const std::vector<const Listed*> order = Sort(files, o.sort->key, o.up);

  // fixed text: the document's lines
  std::string doc = kConsoleXmlHead;
  doc.reserve(4096 + order.size() * 800);
  AppendOptions(doc, o);
  doc += "        <files>\r\n";
  LocalTimes times;
  for (const Listed* f : order) AddFile(doc, *f, dirs[f->dir].key, now, times);
  doc += "        </files>\r\n";
  doc += StrFormat("        <now>%lld</now>\r\n", static_cast<long long>(now));
  if (files.empty()) {
    doc += StrFormat("        <held>%lld</held>\r\n", static_cast<long long>(HeldFiles(dirs)));
  }
  doc += "    </content>\r\n";
  doc += "</xml>\r\n";
  return Reply::Xml(std::move(doc));
}

}  // namespace doz

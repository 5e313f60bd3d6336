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
#include <array>
#include <cerrno>
#include <charconv>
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

// Where a file stands on air at `now`: "pending" before its due date,
// "expired" from its kill date on (it is deleted a day later), "expiring"
// within a day of it, else "active"; "unknown" without a .meta file.
const char* StateOf(const Listed& f, int64_t now) {
  if (!f.network) return "unknown";
  if (f.kill > 0 && f.kill <= now) return "expired";
  if (f.due > now) return "pending";
  if (f.kill > 0 && f.kill - now <= 86400) return "expiring";
  return "active";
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

namespace {

// Most texts are plain: printable ASCII without markup goes as it is.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
  return plain;
}();

bool Plain(std::string_view text) {
  bool plain = true;
  for (char c : text) plain &= kPlainBytes[static_cast<unsigned char>(c)];
  return plain;
}

// Writes one file's element into a block sized for it beforehand.
class ElementWriter {
 public:
  ElementWriter(char* at, LocalTimes& times) : p_(at), times_(times) {}
  char* end() const { return p_; }
  void Put(std::string_view text) {
    std::memcpy(p_, text.data(), text.size());
    p_ += text.size();
  }
  // "            <tag>text</tag>\r\n"; `open` and `close` are the tag's two
  // halves with their indent and line end.
  void Element(std::string_view open, std::string_view text, std::string_view close) {
    Put(open);
    Put(text);
    Put(close);
  }
  void Number(std::string_view open, int64_t value, std::string_view close) {
    Put(open);
    p_ = std::to_chars(p_, p_ + 20, value).ptr;
    Put(close);
  }
  // Local time "MM-DD-YYYY hh:mm:ss"; a time that cannot be shown (a
  // damaged .meta file) is shown as time 0.
  void Time(std::string_view open, int64_t t, std::string_view close) {
    Put(open);
    char chars[19];
    if (!times_.Chars(t, chars)) {
      const std::string text = FormatLocalDateTime(t);
      if (!text.empty() && text.size() <= kTimeRoom) {
        Put(text);
        Put(close);
        return;
      }
      if (!LocalDateTimeChars(0, chars)) std::memset(chars, '0', sizeof chars);
    }
    Put(std::string_view(chars, sizeof chars));
    Put(close);
  }
  static constexpr size_t kTimeRoom = 40;

 private:
  char* p_;
  LocalTimes& times_;
};

int64_t SecondOfDay(const char (&chars)[19]) {
  auto two = [&chars](size_t at) { return (chars[at] - '0') * 10 + (chars[at + 1] - '0'); };
  return two(11) * 3600 + two(14) * 60 + two(17);
}

// A tag's two halves, with its indent and line end.
#define DOZ_OPEN(name) "            <" name ">"
#define DOZ_CLOSE(name) "</" name ">\r\n"

}  // namespace

bool LocalTimes::Chars(int64_t t, char (&out)[19]) {
  const int64_t hour = t / 3600 - (t % 3600 < 0 ? 1 : 0);
  // Hashed: times a whole number of days apart (a due date and the kill
  // date of a 30-day flight) fall into different places.
  Hour& h = hours_[(static_cast<uint64_t>(hour) * 0x9E3779B97F4A7C15ULL) >> 60];
  if (h.hour != hour) {
    h.hour = hour;
    // Its first and last second a day and 3599 s apart on the local clock:
    // no change of the clock within it.
    char first[19], last[19];
    h.steady = hour > INT64_MIN / 3600 + 1 && hour < INT64_MAX / 3600 - 1 &&
               LocalDateTimeChars(hour * 3600, first) &&
               LocalDateTimeChars(hour * 3600 + 3599, last) &&
               std::memcmp(first, last, sizeof h.date) == 0 &&
               SecondOfDay(last) - SecondOfDay(first) == 3599;
    if (h.steady) {
      std::memcpy(h.date, first, sizeof h.date);
      h.first = SecondOfDay(first);
    }
  }
  if (!h.steady) return LocalDateTimeChars(t, out);
  const int64_t second = h.first + (t - hour * 3600);
  std::memcpy(out, h.date, sizeof h.date);
  out[10] = ' ';
  auto two = [&out](size_t at, int64_t value) {
    out[at] = static_cast<char>('0' + value / 10);
    out[at + 1] = static_cast<char>('0' + value % 10);
  };
  two(11, second / 3600);
  out[13] = ':';
  two(14, second / 60 % 60);
  out[16] = ':';
  two(17, second % 60);
  return true;
}

// Appends the file's element to the document.
void AddFile(std::string& r, const Listed& f, std::string_view key, int64_t now,
             LocalTimes& times) {
  // A name in another encoding than UTF-8 would make the whole document
  // unreadable to the browser: its stray bytes show as "?". Escaped texts
  // are kept here while the element is written.
  std::string escaped[7];
  size_t escapes = 0;
  size_t text_bytes = 0;
  auto shown = [&](std::string_view text) -> std::string_view {
    if (!Plain(text)) {
      escaped[escapes] = XmlEscape(ValidUtf8(text));
      text = escaped[escapes++];
    }
    text_bytes += text.size();
    return text;
  };
  const std::string_view title = shown(f.title);
  const std::string_view fname = shown(f.fname);
  const std::string_view isci = f.isci ? shown(*f.isci) : std::string_view();
  const std::string_view network = shown(f.network ? std::string_view(*f.network) : "No Network");
  const std::string_view key_shown = shown(key);
  const std::string_view network_title = shown(f.network_title);
  const std::string_view network_isci = shown(f.network_isci);
  const std::string_view icon = f.icon != nullptr ? std::string_view(f.icon) : std::string_view();
  // The tags (about 630 bytes), the numbers and the times at their longest
  // (240), and the texts: the element is written in one block, then
  // appended.
  constexpr size_t kFixed = 1024;
  const size_t most = kFixed + text_bytes + icon.size();
  char on_stack[kFixed + 2048];
  std::string on_heap;
  char* block = on_stack;
  if (most > sizeof on_stack) {
    on_heap.resize(most);
    block = on_heap.data();
  }
  ElementWriter w(block, times);
  // fixed text: the file's element
  w.Put("        <file id=\"0\">\r\n");
  w.Element(DOZ_OPEN("title"), title, DOZ_CLOSE("title"));
  w.Element(DOZ_OPEN("fname"), fname, DOZ_CLOSE("fname"));
  if (f.isci) w.Element(DOZ_OPEN("isci"), isci, DOZ_CLOSE("isci"));
  w.Number(DOZ_OPEN("size"), f.size / 1024, DOZ_CLOSE("size"));
  if (f.secs != 0) w.Number(DOZ_OPEN("secs"), f.secs, DOZ_CLOSE("secs"));
  if (f.icon != nullptr) w.Element(DOZ_OPEN("icon"), icon, DOZ_CLOSE("icon"));
  w.Time(DOZ_OPEN("due"), f.due, DOZ_CLOSE("due"));
  w.Time(DOZ_OPEN("expire"), f.kill, DOZ_CLOSE("expire"));
  w.Element(DOZ_OPEN("network"), network, DOZ_CLOSE("network"));
  w.Time(DOZ_OPEN("downloadtime"), f.downloaded, DOZ_CLOSE("downloadtime"));
  w.Element(DOZ_OPEN("key"), key_shown, DOZ_CLOSE("key"));
  if (!f.network_title.empty()) {
    w.Element(DOZ_OPEN("networktitle"), network_title, DOZ_CLOSE("networktitle"));
  }
  if (!f.network_isci.empty()) {
    w.Element(DOZ_OPEN("networkisci"), network_isci, DOZ_CLOSE("networkisci"));
  }
  w.Number(DOZ_OPEN("bytes"), f.size, DOZ_CLOSE("bytes"));
  w.Number(DOZ_OPEN("duetime"), f.due, DOZ_CLOSE("duetime"));
  w.Number(DOZ_OPEN("expiretime"), f.kill, DOZ_CLOSE("expiretime"));
  w.Number(DOZ_OPEN("downloadedtime"), f.downloaded, DOZ_CLOSE("downloadedtime"));
  w.Element(DOZ_OPEN("state"), StateOf(f, now), DOZ_CLOSE("state"));
  w.Put("        </file>\r\n");
  r.append(block, static_cast<size_t>(w.end() - block));
}

#undef DOZ_OPEN
#undef DOZ_CLOSE

// The options block of the document, from "<content>" to "</options>";
// `page`: the paged form's offset and count, written last.
void AppendOptions(std::string& doc, const Options& o,
                   std::optional<std::pair<int64_t, int64_t>> page) {
  // fixed text: the document's lines
  doc += "    <content>\r\n";
  doc += "        <options>\r\n";
  doc += StrFormat("            <sort>%s</sort>\r\n", o.sort->shown);
  doc += StrFormat("            <order>%s</order>\r\n", o.up ? "up" : "down");
  if (!o.sort_string.empty()) {
    doc += StrFormat("            <sortString>%s</sortString>\r\n", o.sort_string.c_str());
  }
  if (!o.filter_string.empty()) {
    doc += StrFormat("            <filterString>%s</filterString>\r\n", o.filter_string.c_str());
  }
  if (o.phrase) {
    doc += StrFormat("            <searchString>%s</searchString>\r\n", o.search_string.c_str());
    doc += StrFormat("            <phrase>%s</phrase>\r\n", XmlEscape(*o.phrase).c_str());
  }
  doc += StrFormat("            <filterIndex>%d</filterIndex>\r\n", o.filter_index);
  if (page) {
    doc += StrFormat("            <offset>%lld</offset>\r\n", static_cast<long long>(page->first));
    doc += StrFormat("            <count>%lld</count>\r\n", static_cast<long long>(page->second));
  }
  doc += "        </options>\r\n";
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

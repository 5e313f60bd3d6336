// The log view: the event log as an XML document, newest entry first, with
// a colour per level. "purge=true" empties the log first. A line that is not
// "date TAB level TAB message" (with a known level) makes the view set the
// damaged log aside as corrupt_log_<stamp>.txt in the binary directory and
// start a fresh one. Zero bytes a stop of the machine left in the log do
// not make a line damaged (SplitLines).
//
// xlogview answers the log page with one page of it as JSON, filtered by
// level, text and account (docs/status.md). A line whose message begins
// with a tab continues the line before it (the start banner's folder
// lines) and is shown under it. It only reads: a damaged line is shown as
// it is, and xlogs repairs the log.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "console/console.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "platform/std_streams.h"
#include "settings/settings.h"
#include "store/store.h"

namespace doz {
namespace {

constexpr size_t kMaxLogPath = 259;
// fixed text: the colours by level
const char* ColourOf(std::string_view level) {
  if (level == "0") return "lightBlue";
  if (level == "1") return "white";
  if (level == "2") return "lightYellow";
  if (level == "3") return "salmon";
  if (level == "9") return "#ADD8AD;";
  return nullptr;
}

// The log stores "&" as "&amp;"; this gives the message back as it was sent.
std::string UnescapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text.substr(i, 5) == "&amp;") i += 4;
  }
  return out;
}

std::string ShownText(std::string_view text) { return XmlEscape(ValidUtf8(text)); }

// One line of the file, without its line end; `number` counts from 1.
// A machine that stopped without writing the end of the log leaves zero
// bytes where its last lines were, and a program from before the start
// cut them away appended after them: in a line that holds zero bytes only
// what follows the last of them is the line (the rest is what the stop
// destroyed), and a line of zero bytes alone is no line (`lost`). Neither
// is a damaged line.
struct LogLine {
  size_t number = 0;
  std::string_view text;
  bool lost = false;
};

// The lines of the file, oldest first. A last line without a line end
// counts; the empty text after a final line end does not.
std::vector<LogLine> SplitLines(std::string_view data) {
  std::vector<LogLine> lines;
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    LogLine l{lines.size() + 1, line, false};
    if (const size_t zero = line.rfind('\0'); zero != std::string_view::npos) {
      l.text = line.substr(zero + 1);
      l.lost = l.text.empty();
    }
    lines.push_back(l);
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return lines;
}

struct LogEntry {
  std::string_view date, level, msg;
  std::string_view rest;  // everything after the level's tab
  const char* colour = nullptr;
};

// False for a line that is not "date TAB level TAB message" with a known
// level. The message runs to the next tab, if any.
bool ParseLine(std::string_view line, LogEntry* entry) {
  size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return false;
  size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return false;
  entry->date = line.substr(0, tab1);
  entry->level = line.substr(tab1 + 1, tab2 - tab1 - 1);
  entry->rest = line.substr(tab2 + 1);
  entry->msg = entry->rest.substr(0, entry->rest.find('\t'));
  entry->colour = ColourOf(entry->level);
  return entry->colour != nullptr;
}

void AddEntry(std::string& doc, std::string_view date, std::string_view level,
              const char* colour, const std::string& shown_msg) {
  doc += StrFormat(  // fixed text
      "        <entry>\r\n"
      "\t\t\t<date>%s</date>\r\n"
      "\t\t\t<level>%s</level>\r\n"
      "\t\t\t<color>%s</color>\r\n"
      "\t\t\t<msg>%s</msg>\r\n"
      "        </entry>\r\n",
      ShownText(date).c_str(), ShownText(level).c_str(), colour, shown_msg.c_str());
}

void AppendToLogAt(const std::string& log_path, std::string_view text, int level) {
  // A line the log cannot take has nowhere else to be told.
  (void)DiskFile(log_path, false).AppendToLog(text, level);
}

// Keeps the damaged log as corrupt_log_<stamp>.txt in the binary directory
// and starts a fresh one. When the copy cannot be made the log is left as
// it is, so nothing is lost, and the failure is logged.
void SetAsideCorruptLog(const std::string& log_path) {
  std::string copy = StrFormat("%scorrupt_log_%s.txt", BinaryDir().c_str(),  // fixed text
                               FormatFileStamp(0).value_or("00000000000000").c_str());
  int rc = PurgeLogFile(log_path, copy);
  // fixed text: the log lines of a purge
  if (rc != 0) {
    AppendToLogAt(log_path,
                  StrFormat("The corrupt log could not be copied to %s (error %d); it is kept "
                            "as it is.",
                            copy.c_str(), rc),
                  kLogError);
    return;
  }
  AppendToLogAt(log_path,
                "Purging the log because it became corrupt... Do not manually edit this file.",
                kLogWarning);
  AppendToLogAt(log_path, "Log file purged.", kLogInfo);
}

// The log as the page's document, newest entry first; empty when there is
// no log. A damaged line ends the document with the corruption entry, and
// the damaged log is set aside.
std::string LogDocument(const std::string& log_path) {
  bool show_trace = Settings().ReadInt("show_trace") != 0;
  std::string data;
  if (ReadLogFile(log_path, &data) != 0) return std::string();

  // fixed text: the document's lines
  std::string doc = kConsoleXmlHead;
  doc.reserve(data.size() * 2);
  doc += "    <log>\r\n";
  const std::vector<LogLine> lines = SplitLines(data);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->lost) continue;
    LogEntry entry;
    if (!ParseLine(it->text, &entry)) {
      doc +=  // fixed text
          "        <entry>\r\n"
          "\t\t\t<date>Unknown</date>\r\n"
          "\t\t\t<level>3</level>\r\n"
          "\t\t\t<color>salmon</color>\r\n"
          "\t\t\t<msg>The log file has been corrupted and will be purged hereafter to restore "
          "logging.</msg>\r\n"
          "        </entry>\r\n"
          "    </log>\r\n"
          "</xml>\r\n";
      SetAsideCorruptLog(log_path);
      return doc;
    }
    if (entry.level == "0" && !show_trace) continue;
    AddEntry(doc, entry.date, entry.level, entry.colour, ShownText(UnescapeLogText(entry.msg)));
  }
  doc += "    </log>\r\n</xml>\r\n";
  return doc;
}

// ---- xlogview ----

constexpr size_t kMaxViewQuery = 2048;
constexpr int64_t kDefaultPageEntries = 200;
constexpr int64_t kMaxPageEntries = 1000;

// One entry of the view: a line and the continuation lines under it.
struct ViewEntry {
  size_t line = 0;  // of its first line in the file, from 1
  std::string_view date;
  int level = -1;  // -1: a line that is not "date TAB level TAB message"
  std::string message;
  std::vector<std::string> more;
};

struct ViewFilter {
  bool levels[10] = {};  // by level number
  bool damaged = true;   // lines without a level
  std::string text;      // lower-cased; empty: any
  std::vector<std::string> account_words;  // any of them, lower-cased
  int64_t offset = 0;
  int64_t count = kDefaultPageEntries;
};

ViewFilter ParseViewQuery(const Query& query) {
  ViewFilter f;
  bool levels_given = false;
  std::string account;
  for (std::string_view piece : query.Pieces(kMaxViewQuery)) {
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string value = eq == std::string_view::npos ? "" : UrlDecode(piece.substr(eq + 1));
    if (EqualsNoCase(name, "levels")) {
      levels_given = true;
      f.damaged = false;
      for (char c : value) {
        if (c >= '0' && c <= '9') f.levels[c - '0'] = true;
        if (c == 'x') f.damaged = true;
      }
    } else if (EqualsNoCase(name, "text")) {
      f.text = AsciiLower(Trim(value));
    } else if (EqualsNoCase(name, "account")) {
      account = std::string(Trim(value));
    } else if (EqualsNoCase(name, "offset")) {
      f.offset = std::max<int64_t>(LeadingInt64(value), 0);
    } else if (EqualsNoCase(name, "count")) {
      f.count = std::clamp<int64_t>(LeadingInt64(value), 1, kMaxPageEntries);
    }
  }
  if (!levels_given) {
    for (int level : {1, 2, 3, 9}) f.levels[level] = true;
    f.levels[0] = Settings().ReadInt("show_trace") != 0;
  }
  if (StartsWithNoCase(account, "QRVP-")) account.erase(0, 5);
  if (!account.empty()) {
    // The lines about an account name its serial number or its network.
    f.account_words.push_back(AsciiLower(account));
    CAcctList& list = AccountList();
    MutexLock lock(list.mutex());
    if (const AccountRecord* a = list.FindBySerial(account); a && !a->network.view().empty()) {
      f.account_words.push_back(AsciiLower(a->network.view()));
    }
  }
  return f;
}

// The entries of the log, oldest first.
std::vector<ViewEntry> ReadEntries(std::string_view data) {
  std::vector<ViewEntry> entries;
  for (const LogLine& l : SplitLines(data)) {
    if (l.lost) continue;
    const size_t number = l.number;
    const std::string_view line = l.text;
    LogEntry parsed;
    const bool ok = ParseLine(line, &parsed);
    if (ok && parsed.rest.starts_with('\t') && !entries.empty()) {
      entries.back().more.push_back(UnescapeLogText(TrimLeft(parsed.rest, "\t")));
      continue;
    }
    ViewEntry e;
    e.line = number;
    if (ok) {
      e.date = parsed.date;
      e.level = parsed.level[0] - '0';
      e.message = UnescapeLogText(parsed.rest);
    } else {
      e.message = std::string(line);
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

bool Matches(const ViewEntry& e, const ViewFilter& f) {
  if (e.level < 0 ? !f.damaged : !f.levels[e.level]) return false;
  if (f.text.empty() && f.account_words.empty()) return true;
  std::string all = AsciiLower(e.message);
  for (const std::string& m : e.more) all += "\n" + AsciiLower(m);
  if (!f.text.empty() && all.find(f.text) == std::string::npos &&
      AsciiLower(e.date).find(f.text) == std::string::npos) {
    return false;
  }
  if (f.account_words.empty()) return true;
  return std::any_of(f.account_words.begin(), f.account_words.end(),
                     [&](const std::string& w) { return all.find(w) != std::string::npos; });
}

std::string EntryJson(const ViewEntry& e) {
  const int64_t t = e.level >= 0 ? ParseDateTime(std::string(e.date), DateOrder::kMonthFirst) : 0;
  std::string more;
  for (const std::string& m : e.more) more += (more.empty() ? "" : ",") + JsonString(m);
  return StrFormat("{\"line\":%zu,\"time\":%s,\"date\":%s,\"level\":%s,\"message\":%s,"
                   "\"more\":[%s]}",
                   e.line, t > 0 ? std::to_string(t).c_str() : "null", JsonString(e.date).c_str(),
                   e.level >= 0 ? std::to_string(e.level).c_str() : "null",
                   JsonString(e.message).c_str(), more.c_str());
}

}  // namespace

Reply xlogview(const Query& query) {
  const ViewFilter filter = ParseViewQuery(query);
  std::string log_path = Settings().ReadText("log_path", kMaxLogPath);
  if (log_path.empty()) log_path = LogFilePath();
  std::string data;
  const int rc = ReadLogFile(log_path, &data);
  const std::vector<ViewEntry> entries = ReadEntries(rc == 0 ? data : std::string_view());
  // Newest first: the page counts from the end of the file.
  int64_t matched = 0;
  std::string page;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!Matches(*it, filter)) continue;
    if (matched >= filter.offset && matched < filter.offset + filter.count) {
      page += (page.empty() ? "" : ",") + EntryJson(*it);
    }
    ++matched;
  }
  return Reply::Json(StrFormat("{\"readable\":%s,\"entries_in_log\":%zu,\"matched\":%lld,"
                               "\"offset\":%lld,\"count\":%lld,\"entries\":[%s]}",
                               rc == 0 ? "true" : "false", entries.size(),
                               static_cast<long long>(matched),
                               static_cast<long long>(filter.offset),
                               static_cast<long long>(filter.count), page.c_str()));
}

// "purge=true" anywhere in the query; it holds no separator, so it stands
// inside one parameter.
bool XlogsChangesState(const Query& query) {
  for (size_t i = 0; i < query.count(); ++i) {
    if (query.piece(i).find("purge=true") != std::string_view::npos) return true;
  }
  return false;
}

Reply xlogs(const Query& query) {
  std::string log_path = Settings().ReadText("log_path", kMaxLogPath);
  // Before a first start has written the key, the log is at its default place.
  if (log_path.empty()) log_path = LogFilePath();
  if (XlogsChangesState(query)) {
    int rc = PurgeLogFile(log_path);
    if (rc == 0) {
      AppendToLogAt(log_path, "Log file purged.", kLogInfo);  // fixed text
    } else {
      StdErr(StrFormat("Log view: purging '%s' failed (%d)\n", log_path.c_str(), rc));
    }
  }
  return Reply::Xml(LogDocument(log_path));
}

}  // namespace doz

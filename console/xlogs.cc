// The log view: the event log as an XML document, newest entry first, with
// a colour per level. "purge=true" empties the log first. A line that is not
// "date TAB level TAB message" (with a known level) makes the view set the
// damaged log aside as corrupt_log_<stamp>.txt in the binary directory and
// start a fresh one.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "console/console.h"
#include "console/reply_text.h"
#include "eventlog/eventlog.h"
#include "platform/std_streams.h"
#include "settings/settings.h"

namespace doz {
namespace {

constexpr size_t kMaxLogPath = 259;
constexpr size_t kFlushBytes = 64 * 1024;

// Collects the reply and hands it to the writer in large pieces, so a long
// log does not cost one send per element.
class BufferedReply {
 public:
  explicit BufferedReply(ReplyWriter& out) : out_(out) {}
  ~BufferedReply() { Flush(); }
  void Add(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kFlushBytes) Flush();
  }
  void Flush() {
    if (!buffer_.empty()) out_.Send(buffer_);
    buffer_.clear();
  }

 private:
  ReplyWriter& out_;
  std::string buffer_;
};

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

// The lines of the file, oldest first, without their line ends. A last line
// without a line end counts; the empty text after a final line end does not.
std::vector<std::string_view> SplitLines(std::string_view data) {
  std::vector<std::string_view> lines;
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return lines;
}

struct LogEntry {
  std::string_view date, level, msg;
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
  std::string_view rest = line.substr(tab2 + 1);
  entry->msg = rest.substr(0, rest.find('\t'));
  entry->colour = ColourOf(entry->level);
  return entry->colour != nullptr;
}

void AddEntry(BufferedReply& reply, std::string_view date, std::string_view level,
              const char* colour, const std::string& shown_msg) {
  reply.Add(StrFormat(
      "        <entry>\r\n"
      "\t\t\t<date>%s</date>\r\n"
      "\t\t\t<level>%s</level>\r\n"
      "\t\t\t<color>%s</color>\r\n"
      "\t\t\t<msg>%s</msg>\r\n"
      "        </entry>\r\n",
      ShownText(date).c_str(), ShownText(level).c_str(), colour, shown_msg.c_str()));
}

void AppendToLogAt(const std::string& log_path, std::string_view text, int level) {
  DiskFile(log_path, false).AppendToLog(text, level);
}

// Keeps the damaged log as corrupt_log_<stamp>.txt in the binary directory
// and starts a fresh one. When the copy cannot be made the log is left as
// it is, so nothing is lost, and the failure is logged.
void SetAsideCorruptLog(const std::string& log_path) {
  std::string copy = StrFormat("%scorrupt_log_%s.txt", BinaryDir().c_str(),
                               FormatFileStamp(0).value_or("00000000000000").c_str());
  int rc = PurgeLogFile(log_path, copy);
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

void RenderLog(ReplyWriter& out, const std::string& log_path) {
  bool show_trace = Settings().ReadInt("show_trace") != 0;
  std::string data;
  if (ReadLogFile(log_path, &data) != 0) return;  // no log: an empty reply

  BufferedReply reply(out);
  reply.Add(kConsoleXmlHead);
  reply.Add("    <log>\r\n");
  std::vector<std::string_view> lines = SplitLines(data);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    LogEntry entry;
    if (!ParseLine(*it, &entry)) {
      reply.Add(
          "        <entry>\r\n"
          "\t\t\t<date>Unknown</date>\r\n"
          "\t\t\t<level>3</level>\r\n"
          "\t\t\t<color>salmon</color>\r\n"
          "\t\t\t<msg>The log file has been corrupted and will be purged hereafter to restore "
          "logging.</msg>\r\n"
          "        </entry>\r\n"
          "    </log>\r\n"
          "</xml>\r\n");
      reply.Flush();
      SetAsideCorruptLog(log_path);
      return;
    }
    if (entry.level == "0" && !show_trace) continue;
    AddEntry(reply, entry.date, entry.level, entry.colour, ShownText(UnescapeLogText(entry.msg)));
  }
  reply.Add("    </log>\r\n</xml>\r\n");
}

}  // namespace

// "purge=true" anywhere in the query; it holds no separator, so it stands
// inside one parameter.
bool XlogsChangesState(const Query& query) {
  for (size_t i = 0; i < query.count(); ++i) {
    if (query.piece(i).find("purge=true") != std::string_view::npos) return true;
  }
  return false;
}

int xlogs(ReplyWriter& out, const Query& query) {
  std::string log_path = Settings().ReadText("log_path", kMaxLogPath);
  // Before a first start has written the key, the log is at its default place.
  if (log_path.empty()) log_path = LogFilePath();
  if (XlogsChangesState(query)) {
    int rc = PurgeLogFile(log_path);
    if (rc == 0) {
      AppendToLogAt(log_path, "Log file purged.", kLogInfo);
    } else {
      StdErr(StrFormat("Log view: purging '%s' failed (%d)\n", log_path.c_str(), rc));
    }
  }
  RenderLog(out, log_path);
  return 0;
}

}  // namespace doz

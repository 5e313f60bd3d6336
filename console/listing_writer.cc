// The content listing's document text: a file's element, written in one
// block sized for it beforehand, with its dates through the document's
// LocalTimes, and the options block. The whole document (xmlout.cc) and its
// pages (listing_pages.cc) write with these.
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/escape.h"
#include "base/format.h"
#include "console/listing.h"
#include "console/reply_text.h"
#include "eventlog/time_text.h"

namespace doz {
namespace listing {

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
}  // namespace doz

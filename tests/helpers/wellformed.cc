/*
 * Checks console answers with small hand-written scanners. XmlProblem walks the document once,
 * keeping a stack of open element names and passing each run of text and each attribute value to
 * CheckChars, which steps over references with EntityLength. JsonReader validates by recursive
 * descent with a single cursor. ElementTexts finds elements by substring search and turns their
 * text back into characters with Decode.
 */
#include "tests/helpers/wellformed.h"

#include <cctype>
#include <cstdint>

#include "base/format.h"

namespace doz::testing {
namespace {

// Bytes of 0x80 and above count as name characters, so UTF-8 names pass without being decoded.
bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
         c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of the reference at text[0] == '&', 0 when it is not a valid one.
size_t EntityLength(std::string_view text) {
  for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (text.starts_with(e)) return e.size();
  }
  // Numeric form: '&#', an optional lowercase 'x', at least one digit, then ';'. For "&#x41;" the
  // cursor goes 2, 3, 5, finds ';' and returns 6.
  if (text.starts_with("&#")) {
    size_t i = 2;
    bool hex = i < text.size() && text[i] == 'x';
    if (hex) ++i;
    size_t digits = 0;
    while (i < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[i]))
                                   : std::isdigit(static_cast<unsigned char>(text[i])))) {
      ++i;
      ++digits;
    }
    if (digits > 0 && i < text.size() && text[i] == ';') return i + 1;
  }
  return 0;
}

// Checks character data or an attribute value up to `end`; empty when fine.
std::string CheckChars(std::string_view doc, size_t begin, size_t end, bool attribute) {
  for (size_t i = begin; i < end; ++i) {
    char c = doc[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\r' && c != '\n') {
      return StrFormat("control character %u at %zu", u, i);
    }
    if (c == '<') return StrFormat("'<' in %s at %zu", attribute ? "attribute" : "text", i);
    if (c == '&') {
      // The slice ends at `end`, so a reference cannot borrow a ';' from beyond the text run or
      // past the attribute's closing quote.
      size_t len = EntityLength(doc.substr(i, end - i));
      if (len == 0) return StrFormat("bare '&' at %zu", i);
      i += len - 1;
    }
  }
  return {};
}

// Replaces each named entity and numeric reference with its character; an '&' that starts neither
// is copied unchanged.
std::string Decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    std::string_view rest = text.substr(i);
    struct Named {
      std::string_view entity;
      char c;
    };
    bool done = false;
    for (Named n : {Named{"&amp;", '&'}, Named{"&lt;", '<'}, Named{"&gt;", '>'},
                    Named{"&quot;", '"'}, Named{"&apos;", '\''}}) {
      if (rest.starts_with(n.entity)) {
        out.push_back(n.c);
        i += n.entity.size() - 1;
        done = true;
        break;
      }
    }
    if (done) continue;
    size_t len = EntityLength(rest);
    if (len > 0 && rest.starts_with("&#")) {
      bool hex = rest[2] == 'x';
      // For "&#38;": len is 5, not hex, so digits is substr(2, 2) = "38"; for "&#x41;": len is 6,
      // so digits is substr(3, 2) = "41".
      std::string digits(rest.substr(hex ? 3 : 2, len - (hex ? 4 : 3)));
      unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
      // Only codes below 0x80 are written, as one byte; a larger reference is skipped and adds
      // nothing to the output.
      if (code < 0x80) out.push_back(static_cast<char>(code));
      i += len - 1;
      continue;
    }
    out.push_back('&');
  }
  return out;
}

// Builds no values: t_ is the text and i_ the cursor that every member advances, and each member
// returns false at the first byte it cannot take.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : t_(text) {}
  bool Document() {
    Space();
    if (!Value(0)) return false;
    Space();
    return i_ == t_.size();
  }

 private:
  void Space() {
    while (i_ < t_.size() && IsSpace(t_[i_])) ++i_;
  }
  bool Literal(std::string_view word) {
    if (!t_.substr(i_).starts_with(word)) return false;
    i_ += word.size();
    return true;
  }
  bool String() {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    ++i_;
    while (i_ < t_.size()) {
      char c = t_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i_ >= t_.size()) return false;
        char e = t_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_++])))
              return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }
  // Accepts an optional minus, one or more digits, and an optional '.' followed by any number of
  // digits.
  bool Number() {
    size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    size_t digits = 0;
    while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_]))) ++i_, ++digits;
    if (digits == 0) return false;
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      while (i_ < t_.size() && std::isdigit(static_cast<unsigned char>(t_[i_]))) ++i_;
    }
    return i_ > start;
  }
  bool Value(int depth) {
    if (depth > 64 || i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '"') return String();
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      Space();
      // An empty container closes right after its bracket; otherwise each round reads one element
      // (in an object a key, ':' and a value), then one separator.
      if (i_ < t_.size() && t_[i_] == close) {
        ++i_;
        return true;
      }
      while (true) {
        Space();
        if (c == '{') {
          if (!String()) return false;
          Space();
          if (i_ >= t_.size() || t_[i_++] != ':') return false;
          Space();
        }
        if (!Value(depth + 1)) return false;
        Space();
        if (i_ >= t_.size()) return false;
        char sep = t_[i_++];
        if (sep == close) return true;
        // Only ',' or the matching close is allowed, so in "[1,]" the next Value sees ']' and
        // fails.
        if (sep != ',') return false;
      }
    }
    if (Literal("true") || Literal("false") || Literal("null")) return true;
    return Number();
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

std::string XmlProblem(std::string_view doc) {
  std::vector<std::string> open;
  bool root_seen = false;
  size_t pos = 0;
  const size_t n = doc.size();
  while (pos < n) {
    // A text run reaches up to the next '<' or the end; outside the root it may hold only white
    // space.
    if (doc[pos] != '<') {
      size_t next = doc.find('<', pos);
      if (next == std::string_view::npos) next = n;
      if (open.empty()) {
        for (size_t i = pos; i < next; ++i) {
          if (!IsSpace(doc[i])) return StrFormat("text outside the root at %zu", i);
        }
      } else if (std::string p = CheckChars(doc, pos, next, false); !p.empty()) {
        return p;
      }
      pos = next;
      continue;
    }
    std::string_view rest = doc.substr(pos);
    if (rest.starts_with("<?")) {
      size_t end = doc.find("?>", pos);
      if (end == std::string_view::npos) return "unterminated processing instruction";
      pos = end + 2;
      continue;
    }
    if (rest.starts_with("<!--")) {
      size_t end = doc.find("-->", pos);
      if (end == std::string_view::npos) return "unterminated comment";
      pos = end + 3;
      continue;
    }
    // A tag whose next byte is not a name character, such as '!' in a DOCTYPE or CDATA section,
    // gives "bad tag".
    const bool closing = rest.starts_with("</");
    size_t i = pos + (closing ? 2 : 1);
    size_t name_start = i;
    while (i < n && IsNameChar(doc[i])) ++i;
    std::string name(doc.substr(name_start, i - name_start));
    if (name.empty()) return StrFormat("bad tag at %zu", pos);
    if (closing) {
      while (i < n && IsSpace(doc[i])) ++i;
      if (i >= n || doc[i] != '>') return StrFormat("bad end tag </%s>", name.c_str());
      if (open.empty() || open.back() != name) {
        return StrFormat("end tag </%s> does not match <%s>", name.c_str(),
                         open.empty() ? "" : open.back().c_str());
      }
      open.pop_back();
      pos = i + 1;
      continue;
    }
    // An empty stack after a root has been seen means a second top-level element.
    if (open.empty() && root_seen) return StrFormat("second root <%s>", name.c_str());
    root_seen = true;
    bool self_closing = false;
    while (true) {
      // `before` marks where this round began, so an attribute glued to the previous one, as in <a
      // x="1"y="2">, is refused.
      size_t before = i;
      while (i < n && IsSpace(doc[i])) ++i;
      if (i >= n) return StrFormat("unterminated start tag <%s>", name.c_str());
      if (doc[i] == '>') {
        ++i;
        break;
      }
      if (doc.substr(i).starts_with("/>")) {
        self_closing = true;
        i += 2;
        break;
      }
      if (i == before) return StrFormat("no space before attribute in <%s>", name.c_str());
      size_t attr_start = i;
      while (i < n && IsNameChar(doc[i])) ++i;
      if (i == attr_start || i >= n || doc[i] != '=')
        return StrFormat("bad attribute in <%s>", name.c_str());
      ++i;
      if (i >= n || (doc[i] != '"' && doc[i] != '\''))
        return StrFormat("unquoted attribute in <%s>", name.c_str());
      char quote = doc[i++];
      // The value runs to the next quote of the same kind, so the other quote may appear inside
      // it.
      size_t value_end = doc.find(quote, i);
      if (value_end == std::string_view::npos) return "unterminated attribute value";
      if (std::string p = CheckChars(doc, i, value_end, true); !p.empty()) return p;
      i = value_end + 1;
    }
    if (!self_closing) open.push_back(name);
    pos = i;
  }
  if (!root_seen) return "no root element";
  if (!open.empty()) return StrFormat("element <%s> not closed", open.back().c_str());
  return {};
}

bool IsValidJson(std::string_view text) { return JsonReader(text).Document(); }

// The byte after the name must be '>' or white space, which skips longer names sharing the prefix
// and "<name/>".
std::vector<std::string> ElementTexts(std::string_view doc, std::string_view name) {
  std::vector<std::string> out;
  const std::string start = "<" + std::string(name);
  const std::string end = "</" + std::string(name) + ">";
  size_t pos = 0;
  while ((pos = doc.find(start, pos)) != std::string_view::npos) {
    size_t after = pos + start.size();
    if (after >= doc.size() || (doc[after] != '>' && !IsSpace(doc[after]))) {
      pos = after;
      continue;
    }
    size_t gt = doc.find('>', after);
    // The text is everything from the start tag's '>' to the next end tag of that name, so any
    // inner markup is kept as it stands.
    size_t close = doc.find(end, gt);
    if (gt == std::string_view::npos || close == std::string_view::npos) break;
    out.push_back(Decode(doc.substr(gt + 1, close - gt - 1)));
    pos = close + end.size();
  }
  return out;
}

std::optional<std::string> FirstElementText(std::string_view doc, std::string_view name) {
  std::vector<std::string> all = ElementTexts(doc, name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace doz::testing

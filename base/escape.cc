/*
 * Converts text into forms that are safe to carry in URLs, markup, JSON strings and Prometheus
 * label values, and decodes URL query values back. Each function walks its input once, byte by
 * byte, and appends to a new string; no state is kept between calls. JsonEscape and
 * LabelValueEscape share one backslash escaper and differ only in whether control characters other
 * than line feed are rewritten.
 */
#include "base/escape.h"

#include "base/format.h"
#include "base/text.h"

namespace doz {

std::string UrlDecode(std::string_view input, size_t max_chars) {
  std::string out;
  size_t i = 0;
  // The size check runs before each step, so with max_chars 2 the input "abc" yields "ab" and the
  // rest of the input is never read.
  while (i < input.size() && out.size() < max_chars) {
    char c = input[i];
    if (c == '+') {
      out.push_back(' ');
      ++i;
    } else if (c == '%') {
      // Fewer than three bytes from i means "%" lacks two following characters: "a%4" at i=1
      // leaves 2, so "%4" is copied as is, cut to what max_chars still allows.
      if (input.size() - i < 3) {
        std::string_view rest = input.substr(i);
        out.append(rest.substr(0, max_chars - out.size()));
        break;
      }
      int value = 0;
      for (size_t k = 1; k <= 2; ++k) {
        int d = static_cast<unsigned char>(AsciiLower(input[i + k]));
        // Worked example: "%4A" lowers to '4' and 'a', giving 4*16 + 10 = 74, the byte 'J'.
        value = value * 16 + (d <= '9' ? d - '0' : d - 'a' + 10);
      }
      // The mask keeps a single byte even when non-hex characters push value outside 0..255.
      out.push_back(static_cast<char>(static_cast<unsigned char>(value & 0xff)));
      i += 3;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The reserved size covers the case where every byte is kept; each escaped byte adds two more.
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, then the low one: 0x2F becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsUnreservedUrlByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string EscapeMarkup(std::string_view text, Markup what) {
  // kAttribute, kXml and kHtml all escape the double quote. Only kXml and kHtml change the
  // apostrophe: kXml to the named entity, kHtml to the numeric one.
  const bool quotes = what != Markup::kText;
  const bool apostrophes = what == Markup::kXml || what == Markup::kHtml;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"':
        out += quotes ? "&quot;" : "\"";
        break;
      case '\'':
        out += !apostrophes ? "'" : what == Markup::kXml ? "&apos;" : "&#39;";
        break;
      default:
        // Only kXml replaces the bytes 0x00-0x1F other than tab, CR and LF. Bytes of 0x80 and
        // above, such as those of UTF-8 sequences, are copied.
        if (what == Markup::kXml && static_cast<unsigned char>(c) < 0x20 && c != '\t' &&
            c != '\r' && c != '\n') {
          out += '?';
        } else {
          out += c;
        }
    }
  }
  return out;
}

namespace {

// Quote, backslash and line feed escaped with a backslash; with
// `all_controls`, carriage return and tab too, and the other control
// characters as \u00XX (JSON); without, they stay as they are (the
// Prometheus text format knows no other escapes).
std::string BackslashEscape(std::string_view text, bool all_controls) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        // Without all_controls, every byte not matched above is copied, CR and tab included.
        if (!all_controls || static_cast<unsigned char>(c) >= 0x20) {
          out += c;
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else {
          out += StrFormat("\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        }
    }
  }
  return out;
}

}  // namespace

std::string JsonEscape(std::string_view text) { return BackslashEscape(text, true); }

std::string LabelValueEscape(std::string_view text) { return BackslashEscape(text, false); }

}  // namespace doz

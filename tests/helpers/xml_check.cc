/*
 * Checks that a document has exactly the shape an escaping XML writer produces, in one
 * left-to-right pass over its bytes. A stack of views into the document holds the open element
 * names, and every failure is reported through `at`, which appends the current byte offset.
 */
#include "tests/helpers/xml_check.h"

#include <vector>

namespace doz::testing {
namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

// Length of the UTF-8 sequence at text[i], 0 when it is not valid.
size_t Utf8Length(std::string_view text, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // Lead bytes C2 to DF start 2-byte sequences, E0 to EF 3-byte ones and F0 to F4 4-byte ones; C0,
  // C1 and F5 and above are never valid. E.g. E2 82 AC gives 3.
  size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  // These second-byte bounds refuse overlong forms after E0 and F0, UTF-16 surrogates after ED,
  // and code points above U+10FFFF after F4.
  if (c == 0xE0 && b(i + 1) < 0xA0) return 0;
  if (c == 0xED && b(i + 1) > 0x9F) return 0;
  if (c == 0xF0 && b(i + 1) < 0x90) return 0;
  if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
  return len;
}

}  // namespace

std::string XmlProblem(std::string_view doc) {
  std::vector<std::string_view> open;
  bool had_root = false;
  size_t i = 0;
  // Captures i by reference, so each message gives the offset at the moment of failure.
  auto at = [&](const char* what) { return std::string(what) + " at byte " + std::to_string(i); };
  while (i < doc.size()) {
    char c = doc[i];
    if (c == '<') {
      if (doc.substr(i, 2) == "<?") {
        size_t end = doc.find("?>", i);
        // An instruction is allowed only before the root element opens.
        if (end == std::string_view::npos || !open.empty() || had_root) return at("bad instruction");
        i = end + 2;
        continue;
      }
      bool closing = doc.substr(i, 2) == "</";
      size_t start = i + (closing ? 2 : 1);
      size_t j = start;
      while (j < doc.size() && IsNameChar(doc[j])) ++j;
      std::string_view name = doc.substr(start, j - start);
      // A tag is a name followed directly by '>' or "/>"; white space or an attribute gives "bad
      // tag end".
      if (name.empty() || j >= doc.size()) return at("bad tag");
      bool empty_element = !closing && doc.substr(j, 2) == "/>";
      if (!empty_element && doc[j] != '>') return at("bad tag end");
      if (closing) {
        if (open.empty() || open.back() != name) return at("mismatched end tag");
        open.pop_back();
      } else {
        if (open.empty() && had_root) return at("second root element");
        had_root = true;
        if (!empty_element) open.push_back(name);
      }
      i = j + (empty_element ? 2 : 1);
      continue;
    }
    if (c == '>') return at("raw '>'");  // legal, but never written by an escaping writer
    if (c == '&') {
      size_t semi = doc.find(';', i);
      if (semi == std::string_view::npos) return at("unterminated entity");
      std::string_view entity = doc.substr(i, semi + 1 - i);
      // Numeric references are refused as unknown; only the five named entities pass.
      if (entity != "&amp;" && entity != "&lt;" && entity != "&gt;" && entity != "&quot;" &&
          entity != "&apos;") {
        return at("unknown entity");
      }
      if (open.empty()) return at("text outside the root");
      i = semi + 1;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 && c != '\t' && c != '\r' && c != '\n') return at("control character");
    if (open.empty() && !(c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return at("text outside the root");
    }
    size_t len = Utf8Length(doc, i);
    if (len == 0) return at("invalid UTF-8");
    i += len;
  }
  if (!had_root) return "no root element";
  if (!open.empty()) return "unclosed element " + std::string(open.back());
  return "";
}

}  // namespace doz::testing

/*
 * Provides comparisons that fold ASCII case, trimming, and helpers for tab-separated fields.
 * Equality, prefix tests and search are built on CompareNoCase, and Trim is TrimLeft followed by
 * TrimRight. The views returned point into the caller's text, so that text must outlive them.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace doz {

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // Texts of different lengths fail on the size test, with no byte compared.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

size_t FindNoCase(std::string_view text, std::string_view part) {
  // Each start offset is tried in turn, so a search costs up to text size times part size byte
  // comparisons. When part is longer than text, the loop never runs and npos is returned.
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (StartsWithNoCase(text.substr(i), part)) return i;
  }
  return std::string_view::npos;
}

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // Equal bytes are equal without case too: skipped eight at a time (sorted
  // titles share long beginnings).
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    // A differing block stops the fast loop with i at the block's start. The byte loop then finds
    // the exact byte, because bytes that differ may still match once case is folded.
    if (x != y) break;
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

std::string_view TrimLeft(std::string_view text, std::string_view chars) {
  const size_t begin = text.find_first_not_of(chars);
  // An empty text, or one made only of trimmed characters, gives an empty view rather than one
  // inside the text.
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

std::string_view TrimRight(std::string_view text, std::string_view chars) {
  const size_t last = text.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text, std::string_view chars) {
  return TrimRight(TrimLeft(text, chars), chars);
}

std::string TabField(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // DEL (0x7F) is replaced as well as the bytes below 0x20.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const size_t tab = line.find('\t');
    // substr with npos takes the rest of the line, so the last field always appears: "a\t" gives
    // "a" and "", and an empty line gives one empty field.
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace doz

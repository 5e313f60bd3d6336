#include "xml/xml.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace doz {

XmlNode XmlNode::Parse(std::string_view buffer) {
  return XmlNode(std::string(buffer), std::nullopt);
}

XmlNode XmlNode::ParseOwned(std::string buffer) { return XmlNode(std::move(buffer), std::nullopt); }

namespace {

// An element found by its start pattern: where its inner text lies, its
// first quoted attribute value, and where the search goes on after it.
struct Found {
  std::string_view inner;
  std::optional<std::string_view> attribute;
  size_t next = 0;
};

// Where the byte `c` is first found in text from `from` on (npos when it
// is not). What a reply's reader looks for is mostly a few bytes away, so
// those are scanned in place; memchr takes over for longer stretches.
size_t FindByte(std::string_view text, char c, size_t from) {
  constexpr size_t kNear = 32;
  const size_t near_end = std::min(text.size(), from + kNear);
  for (size_t i = from; i < near_end; ++i) {
    if (text[i] == c) return i;
  }
  if (near_end >= text.size()) return std::string_view::npos;
  const void* p = std::memchr(text.data() + near_end, c, text.size() - near_end);
  return p == nullptr ? std::string_view::npos
                      : static_cast<size_t>(static_cast<const char*>(p) - text.data());
}

// text.find(pattern, from) for the short patterns of tags. What a reader
// looks for next is mostly near (within one delivery of an inbox), so the
// first places are compared in place. Further on, every '<' of a reply
// would start a candidate, so the rest is left to memmem, which skips
// through the text instead.
size_t FindTag(std::string_view text, std::string_view pattern, size_t from) {
  constexpr size_t kNear = 512;
  const size_t n = pattern.size();
  if (from > text.size() || n == 0 || text.size() - from < n) {
    return n == 0 && from <= text.size() ? from : std::string_view::npos;
  }
  const size_t starts = text.size() - n + 1;  // a match starts before this
  const size_t near_end = std::min(starts, from + kNear);
  for (size_t at = from; at < near_end; ++at) {
    if (text[at] != pattern[0]) continue;
    size_t i = 1;
    while (i < n && text[at + i] == pattern[i]) ++i;
    if (i == n) return at;
  }
  if (near_end >= starts) return std::string_view::npos;
#ifdef __GLIBC__
  const void* found =
      memmem(text.data() + near_end, text.size() - near_end, pattern.data(), n);
  return found == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(found) - text.data());
#else
  return text.find(pattern, near_end);  // a C library without memmem
#endif
}

std::optional<Found> FindChild(std::string_view text, size_t cursor, std::string_view name) {
  if (text.empty()) return std::nullopt;
  if (name.size() > XmlNode::kMaxNameChars) name = name.substr(0, XmlNode::kMaxNameChars);
  // "<name" and "</name>", made on the stack: a reply's reader asks for
  // thousands of elements.
  std::array<char, XmlNode::kMaxNameChars + 3> end_chars;
  end_chars[0] = '<';
  end_chars[1] = '/';
  std::copy(name.begin(), name.end(), end_chars.begin() + 2);
  end_chars[name.size() + 2] = '>';
  const std::string_view end_tag(end_chars.data(), name.size() + 3);
  std::array<char, XmlNode::kMaxNameChars + 1> start_chars;
  start_chars[0] = '<';
  std::copy(name.begin(), name.end(), start_chars.begin() + 1);
  const std::string_view start_pattern(start_chars.data(), name.size() + 1);

  if (cursor > text.size()) return std::nullopt;
  size_t start = FindTag(text, start_pattern, cursor);
  if (start == std::string_view::npos) return std::nullopt;
  size_t after_pattern = start + start_pattern.size();
  size_t tag_end = FindByte(text, '>', after_pattern);
  if (tag_end == std::string_view::npos) return std::nullopt;

  Found found;
  // The attribute is looked for in the start tag only.
  size_t quote = FindByte(text.substr(0, tag_end), '"', after_pattern);
  if (quote != std::string_view::npos) {
    size_t closing = text.find('"', quote + 1);
    if (closing != std::string_view::npos && closing > quote + 1) {
      found.attribute = text.substr(quote + 1, closing - quote - 1);
    }
  }

  size_t inner = tag_end + 1;
  size_t end = FindTag(text, end_tag, inner);
  if (end == std::string_view::npos) return std::nullopt;
  found.inner = text.substr(inner, end - inner);
  found.next = end + end_tag.size();
  return found;
}

}  // namespace

std::optional<XmlNode> XmlNode::FindNextChild(std::string_view name) {
  std::optional<Found> found = FindChild(content_, cursor_, name);
  if (!found) return std::nullopt;
  cursor_ = found->next;
  std::optional<std::string> attribute;
  if (found->attribute) attribute.emplace(*found->attribute);
  return XmlNode(std::string(found->inner), std::move(attribute));
}

std::optional<XmlView> XmlView::FindNextChild(std::string_view name) {
  std::optional<Found> found = FindChild(content_, cursor_, name);
  if (!found) return std::nullopt;
  cursor_ = found->next;
  return XmlView(found->inner, found->attribute);
}

namespace {

// Decodes text[0, n) into its own start and returns the decoded length.
// The output is kept free of "&amp;": each byte is appended, and when the
// output then ends in "&amp;" the last four bytes are dropped. A
// replacement leaves an "&" that can only start a new "&amp;" with bytes
// still to come, never with bytes before it, so this gives the result of
// replacing the first "&amp;" again and again, in one pass.
size_t DecodeAmpInPlace(char* text, size_t n) {
  static constexpr char kAmp[] = "&amp;";
  size_t out = 0;
  for (size_t in = 0; in < n; ++in) {
    text[out++] = text[in];
    if (out >= 5 && text[out - 1] == ';' && std::memcmp(text + out - 5, kAmp, 5) == 0) out -= 4;
  }
  return out;
}

}  // namespace

void DecodeAmp(std::string* text) {
  if (text == nullptr || text->find("&amp;") == std::string::npos) return;
  text->resize(DecodeAmpInPlace(text->data(), text->size()));
}

void DecodeAmp(char* text) {
  if (text == nullptr) return;
  const size_t n = std::strlen(text);
  text[DecodeAmpInPlace(text, n)] = '\0';
}

std::string EscapeAmpForUrl(std::string_view source, size_t output_size) {
  std::string out;
  const size_t limit = output_size > 5 ? output_size - 5 : 0;
  for (size_t i = 0; i < source.size() && out.size() < limit; ++i) {
    if (source[i] == '&') {
      out += "%26";
    } else {
      out += source[i];
    }
  }
  return out;
}

void EscapeAmpForUrl(const char* source, size_t source_length, char* output,
                     size_t output_size) {
  if (output == nullptr || output_size == 0) return;
  std::string out =
      source == nullptr ? std::string() : EscapeAmpForUrl(std::string_view(source, source_length), output_size);
  // At most output_size - 3 characters were produced, so the terminator fits.
  std::memcpy(output, out.data(), out.size());
  output[out.size()] = '\0';
}

}  // namespace doz

// The XML reader: a forward-only finder over an XML text, in two forms
// (XmlNode, which owns its text, and XmlView, which reads a text in place),
// and the two ampersand escapes.
//
// There is no tokenising, no tree, no validation and no entity decoding. A
// node holds its element's inner text and a cursor; asking it for the next
// child of a name searches that text from the cursor for "<" + name (a
// plain, case-sensitive prefix match: "file" also matches a start tag
// "files" or "fileName" that comes first), then for the first ">" after
// it, then for "</" + name + ">", and moves the cursor past that end tag.
// So children must be asked for in the order in which they stand in the
// text: one standing before the cursor is not found again. Callers descend
// into a container before asking for its members ("files", then "file").
//
// Only the first double-quoted attribute value of a start tag is captured,
// whatever its name. Texts are returned untrimmed, markup included.
// Self-closing tags, comments, processing instructions and CDATA are not
// recognised; the XML declaration and a stylesheet line are simply skipped.
//
// An XmlNode owns independent copies of its texts, so the parsed buffer may
// be freed right after Parse; nodes are values. An XmlView copies nothing:
// it and every view found through it live as long as the text it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace doz {

class XmlNode {
 public:
  // Longest element name FindNextChild uses; a longer name is cut to this.
  static constexpr size_t kMaxNameChars = 60;

  // A document: a node whose content is a copy of the whole buffer (which
  // may contain any bytes), with its cursor at the start and no attribute.
  static XmlNode Parse(std::string_view buffer);
  // The same, taking the buffer over instead of copying it (a large inbox
  // reply is not held twice).
  static XmlNode ParseOwned(std::string buffer);
  static XmlNode Parse(const char* buffer, size_t length) {
    return Parse(std::string_view(buffer, length));
  }

  // The next child element `name` at or after the cursor, or none (the
  // cursor then stays where it was): when the content is empty, when no
  // start pattern "<name" follows the cursor, when the start tag has no ">",
  // or when no end tag "</name>" follows it. On success the cursor moves to
  // just after the end tag.
  std::optional<XmlNode> FindNextChild(std::string_view name);

  // The inner text exactly as it stands between the start and the end tag.
  const std::string& Text() const { return content_; }
  // The first double-quoted attribute value of the start tag; absent when
  // the tag has none or it is empty.
  const std::optional<std::string>& Attribute() const { return attribute_; }
  int32_t AttributeLength() const {
    return attribute_ ? static_cast<int32_t>(attribute_->size()) : 0;
  }

 private:
  XmlNode(std::string content, std::optional<std::string> attribute)
      : content_(std::move(content)), attribute_(std::move(attribute)) {}

  std::string content_;
  std::optional<std::string> attribute_;
  size_t cursor_ = 0;  // where the next child search starts
};

// The same finder over a text it does not own: a node read in place, so
// walking a large document copies no element. A view and every view found
// through it are valid while the text it was made from lives unchanged
// (for a document, while its XmlNode lives).
class XmlView {
 public:
  explicit XmlView(std::string_view content) : content_(content) {}
  explicit XmlView(const XmlNode& node) : content_(node.Text()) {}

  // As XmlNode::FindNextChild.
  std::optional<XmlView> FindNextChild(std::string_view name);
  std::string_view Text() const { return content_; }
  std::optional<std::string_view> Attribute() const { return attribute_; }

 private:
  XmlView(std::string_view content, std::optional<std::string_view> attribute)
      : content_(content), attribute_(attribute) {}

  std::string_view content_;
  std::optional<std::string_view> attribute_;
  size_t cursor_ = 0;
};

// Replaces every "&amp;" by "&", in place, as if searching again from the
// start after each replacement, so an ampersand escaped twice ("&amp;amp;")
// decodes to a single "&". No other entity is decoded. One pass over the
// text: linear in its length. The char* form works on a zero-terminated
// text (nullptr is ignored).
void DecodeAmp(std::string* text);
void DecodeAmp(char* text);

// Copies `source`, writing "%26" for every "&", while fewer than
// output_size - 5 characters have been produced (so the result, plus its
// terminator, always fits in an output buffer of output_size bytes). The
// char* form zero-terminates the output; it needs output_size >= 1.
std::string EscapeAmpForUrl(std::string_view source, size_t output_size);
void EscapeAmpForUrl(const char* source, size_t source_length, char* output,
                     size_t output_size);

}  // namespace doz

// Escaping and decoding of texts that cross a boundary: URL query values,
// request targets, XML and HTML markup, JSON strings. No operating-system
// call is made here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace doz {

// Decodes "+" to a space and "%xx" to the byte xx; a "%" with fewer than two
// characters after it is copied with the rest of the input unchanged.
// Produces at most `max_chars` characters (the rest of the input is dropped).
// Hex digits are not validated: each character c of "%c1c2" counts as
// c - '0' up to '9', else lower-cased c - 'a' + 10.
std::string UrlDecode(std::string_view input, size_t max_chars = SIZE_MAX);

// Every byte for which `keep` is false as "%XX" (upper-case hex digits).
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char c));
// The bytes a query value may carry as they are: letters, digits and "-_.~".
bool IsUnreservedUrlByte(unsigned char c);

// What EscapeMarkup turns into entities.
enum class Markup {
  kText,       // "&", "<", ">": text between tags
  kAttribute,  // and '"': a double-quoted attribute value
  kXml,        // and "'" as "&apos;"; control characters other than tab, CR
               // and LF (which XML cannot carry) as "?"
  kHtml,       // "&", "<", ">", '"' and "'" as "&#39;"
};
std::string EscapeMarkup(std::string_view text, Markup what);

// Markup::kXml: every value the console writes into its XML answers.
inline std::string XmlEscape(std::string_view text) { return EscapeMarkup(text, Markup::kXml); }

// A JSON string body: quote, backslash and control characters escaped.
std::string JsonEscape(std::string_view text);

// A label value of the Prometheus text format: backslash, quote and line
// feed escaped ("\\", "\"", "\n").
std::string LabelValueEscape(std::string_view text);

}  // namespace doz

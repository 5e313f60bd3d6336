// Texts shared by the console handlers: the head of every XML answer and
// the escaping that keeps every answer well-formed whatever a value holds
// (XmlEscape and JsonEscape of base/escape.h, and ValidUtf8 here).
#pragma once

#include <string>
#include <string_view>

#include "base/escape.h"
#include "base/text.h"

namespace doz {

// The XML declaration, the style-sheet line naming "content.xsl" and the
// opening root element, each ending CR LF.
inline constexpr char kConsoleXmlHead[] =  // fixed text
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<?xml-stylesheet type=\"text/xsl\" href=\"content.xsl\"?>\r\n"
    "<xml>\r\n";

// The text with every byte that is not part of a well-formed UTF-8 sequence
// replaced by "?". An XML document declared as utf-8 that carries such a
// byte (a file name or a server message in another encoding) is refused
// whole by the browser's parser.
std::string ValidUtf8(std::string_view text);

// A JSON string: the text made valid UTF-8, escaped and quoted.
inline std::string JsonString(std::string_view text) {
  return "\"" + JsonEscape(ValidUtf8(text)) + "\"";
}

}  // namespace doz

// Small checks of console answers: is an XML document well-formed, is a
// text valid JSON, and what is the text of an element.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doz::testing {

// Well-formedness of a document: processing instructions before the root,
// exactly one root element, matched start and end tags, quoted attributes,
// no "<" or bare "&" in text or attribute values (only the five named
// entities and numeric references), no control characters other than tab,
// CR and LF. Empty when well-formed, else what is wrong and where.
std::string XmlProblem(std::string_view doc);

// True when `text` is one JSON value (objects, arrays, strings with the
// standard escapes, numbers, true, false, null) with nothing but white
// space around it.
bool IsValidJson(std::string_view text);

// The texts of every element `name` (at any depth) in document order, with
// the five named entities and numeric references decoded.
std::vector<std::string> ElementTexts(std::string_view doc, std::string_view name);
std::optional<std::string> FirstElementText(std::string_view doc, std::string_view name);

}  // namespace doz::testing

// A strict check that a console answer is a well-formed XML document of the
// shape the console writes: processing instructions, one root element,
// nested elements without attributes, and text in which every "<" starts a
// tag, every "&" an entity, and every byte belongs to valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace doz::testing {

// Empty when well-formed, else what is wrong and where.
std::string XmlProblem(std::string_view doc);

}  // namespace doz::testing

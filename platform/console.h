// The process's console: standard output and standard error. Every console
// line of the program goes through here.
#pragma once

#include <string_view>

namespace doz {

// Writes the text to standard output and flushes it.
void ConsoleOut(std::string_view text);
// Writes the text to standard error.
void ConsoleErr(std::string_view text);

}  // namespace doz

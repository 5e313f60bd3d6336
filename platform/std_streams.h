// Standard output and standard error of the process. Every line the program
// prints goes through here (docs/architecture.md says which lines are
// printed and which are logged).
#pragma once

#include <string_view>

namespace doz {

// Writes the text to standard output and flushes it.
void StdOut(std::string_view text);
// Writes the text to standard error.
void StdErr(std::string_view text);

}  // namespace doz

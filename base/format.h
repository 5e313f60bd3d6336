// Checked printf-style formatting into growing strings. Every printf-style
// text of the program goes through StrFormat, so the compiler checks the
// arguments against the format and no fixed buffer can overflow.
#pragma once

#include <cstdarg>
#include <string>

namespace doz {

std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StrFormatV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

// Cuts `text` to at most `max_chars` characters (bytes).
inline std::string CutTo(std::string text, size_t max_chars) {
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

}  // namespace doz

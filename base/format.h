// Checked printf-style formatting into growing strings. Every printf-style
// text of the program goes through StrFormat, so the compiler checks the
// arguments against the format and no fixed buffer can overflow.
#pragma once

#include <cstdarg>
#include <string>

// The C99 printf the formatting is done with (MinGW's own checks against
// the older one of Windows's C library unless told otherwise).
#ifdef __MINGW32__
#define DOZ_PRINTF_FORMAT gnu_printf
#else
#define DOZ_PRINTF_FORMAT printf
#endif

namespace doz {

std::string StrFormat(const char* fmt, ...) __attribute__((format(DOZ_PRINTF_FORMAT, 1, 2)));
std::string StrFormatV(const char* fmt, va_list args)
    __attribute__((format(DOZ_PRINTF_FORMAT, 1, 0)));

// Cuts `text` to at most `max_chars` characters (bytes).
inline std::string CutTo(std::string text, size_t max_chars) {
  if (text.size() > max_chars) text.resize(max_chars);
  return text;
}

}  // namespace doz

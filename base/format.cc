/*
 * Formats printf-style text into a std::string. A first pass writes into a 512-byte stack buffer,
 * and a second pass writes into an exactly sized string only when the output is longer.
 */
#include "base/format.h"

#include <cstdio>

namespace doz {

std::string StrFormatV(const char* fmt, va_list args) {
  va_list copy;
  // The first vsnprintf uses up its va_list, so it works on a copy and args stays usable for the
  // second pass.
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string StrFormat(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = StrFormatV(fmt, args);
  va_end(args);
  return out;
}

}  // namespace doz

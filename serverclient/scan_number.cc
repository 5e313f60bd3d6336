/*
 * Reads one decimal integer after optional white space and sign, clamping values out of range;
 * ReadInt narrows ReadInt64's result to int by clamping again.
 */
#include "serverclient/scan_number.h"

#include <cctype>
#include <climits>
#include <limits>

namespace doz::scan {

bool ReadInt64(const char** p, int64_t* out) {
  const char* s = *p;
  while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  // Without a digit here, *p and *out stay unchanged.
  if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  // Accumulate as a negative number so INT64_MIN is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
    int digit = *s - '0';
    // Catches a step that would pass kMin: with value -922337203685477580, digit 8 gives kMin
    // exactly, and digit 9 overflows.
    if (value < (kMin + digit) / 10) overflow = true;
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) {
    value = negative ? kMin : std::numeric_limits<int64_t>::max();
  } else if (!negative) {
    // "9223372036854775808" accumulates to kMin, which has no positive negation, so it clamps to
    // the maximum.
    value = value == kMin ? std::numeric_limits<int64_t>::max() : -value;
  }
  *out = value;
  *p = s;
  return true;
}

bool ReadInt(const char** p, int* out) {
  int64_t v = 0;
  if (!ReadInt64(p, &v)) return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace doz::scan

/*
 * Reads decimal integers and fractions from text under three rules: a lenient leading-number parse
 * that clamps values out of range, and strict and digits-only parses that refuse anything else.
 * The 32-bit forms wrap the 64-bit ones and clamp or refuse as their rule requires. The Leading*
 * forms turn a missing number into 0. Doubles go through std::from_chars and std::to_chars, which
 * ignore the locale.
 */
#include "base/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace doz {
namespace {

// Space plus the bytes 0x09-0x0D: tab, line feed, vertical tab, form feed and carriage return.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int64_t> ParseLeadingInt64(std::string_view text, size_t* used) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || !IsDigit(text[i])) return std::nullopt;
  // Up to 18 digits cannot pass the range: no check per digit (dates and
  // sizes are read by the thousand).
  size_t end = i;
  while (end < text.size() && end - i < 19 && IsDigit(text[end])) ++end;
  // end stops after at most 19 digits, so reaching 19 sends the number to the checked path below,
  // which scans all its digits again from i.
  if (end - i <= 18) {
    int64_t value = 0;
    for (; i < end; ++i) value = value * 10 + (text[i] - '0');
    if (used != nullptr) *used = i;
    return negative ? -value : value;
  }
  // Gathered as a negative number, so the lowest value is reachable.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // Worked example: with value -922337203685477580 and digit 8, (kMin+8)/10 is
    // -922337203685477580, so there is no overflow and value becomes exactly kMin. Digit 9 would
    // overflow.
    if (value < (kMin + digit) / 10) overflow = true;
    // After an overflow the loop still consumes the remaining digits, so *used covers the whole
    // number.
    if (!overflow) value = value * 10 - digit;
  }
  if (used != nullptr) *used = i;
  if (overflow) return negative ? kMin : std::numeric_limits<int64_t>::max();
  if (negative) return value;
  // A positive value of 2^63 cannot be negated, so "9223372036854775808" reads as the maximum.
  return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}

std::optional<int32_t> ParseLeadingInt32(std::string_view text, size_t* used) {
  std::optional<int64_t> v = ParseLeadingInt64(text, used);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

int64_t LeadingInt64(std::string_view text) { return ParseLeadingInt64(text).value_or(0); }
int32_t LeadingInt32(std::string_view text) { return ParseLeadingInt32(text).value_or(0); }

std::optional<int64_t> ParseStrictInt64(std::string_view text) {
  return ParseDigits(Trim(text, " \t\r\n"));
}

std::optional<int64_t> ParseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const int digit = c - '0';
    // The check runs before the multiply: at value 922337203685477580, digit 8 would pass
    // 9223372036854775807, so the result is none.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<int32_t> ParseStrictInt32(std::string_view text) {
  std::optional<int64_t> v = ParseStrictInt64(text);
  // No lower bound is tested, because the strict rule allows no sign and values are never
  // negative.
  if (!v || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

double LeadingDouble(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  (void)end;
  // A parse error or an out-of-range result such as "1e999" gives 0. So does "+5", because
  // from_chars takes no plus sign.
  if (ec != std::errc() || !std::isfinite(value)) return 0;
  return value;
}

std::string DecimalText(double value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  // The shortest form of a double that reads back exactly is at most 24 characters, which fits the
  // 32-byte buffer.
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

}  // namespace doz

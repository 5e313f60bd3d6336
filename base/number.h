// The program's one reader of decimal numbers in texts.
//
// The leading-integer rule (settings values, stored fields, dates, header
// values, console parameters): white space, an optional sign, then the
// leading decimal digits; whatever follows them is not looked at. A value
// beyond the range of its type reads as the nearest end of that range.
//
// The strict rule (values a content server announces, where anything but a
// number must be refused): decimal digits only, blanks around them allowed,
// no sign. The digits rule (a page number, a port, a field of a system
// file): the same without the blanks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace doz {

// The number at the start of `text` by the leading-integer rule; none when
// no digit follows the white space and sign. *used receives how many
// characters it took.
std::optional<int64_t> ParseLeadingInt64(std::string_view text, size_t* used = nullptr);
std::optional<int32_t> ParseLeadingInt32(std::string_view text, size_t* used = nullptr);
// The same, 0 when there is no number.
int64_t LeadingInt64(std::string_view text);
int32_t LeadingInt32(std::string_view text);

// The number the whole text is by the strict rule; none for anything else
// or a value beyond the type's range.
std::optional<int64_t> ParseStrictInt64(std::string_view text);
std::optional<int32_t> ParseStrictInt32(std::string_view text);
// The number the whole text is by the digits rule; none for anything else
// or a value beyond int64_t's range.
std::optional<int64_t> ParseDigits(std::string_view text);

// Decimal fractions (play lengths in seconds): the number at the start of
// `text` after white space ("29.5", "30", "-1e2"); 0 when there is none, and
// for infinities and NaN.
double LeadingDouble(std::string_view text);
// The shortest text that reads back as `value` ("30", "29.98").
std::string DecimalText(double value);

}  // namespace doz

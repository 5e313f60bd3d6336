// The program's time texts: local "MM-DD-YYYY hh:mm:ss" (log lines, account
// fields, the console), UTC "YYYYMMDDhhmmss" (server time stamps), and the
// reader of the date texts that account records and inbox documents carry.
// Time values are 64-bit seconds since 1 January 1970 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace doz {

// The current time: seconds since 1970 UTC (env().NowSeconds()).
int64_t CurrentTime();

enum class DateOrder {
  kMonthFirst,  // "MM-DD-YYYY hh:mm:ss", as account records store times
  kYearFirst,   // "YYYY-MM-DD hh:mm:ss", as inbox documents carry dates
};
// Reads six numbers "%d-%d-%d %d:%d:%d" in the given order as a local time.
// Fields missing at the end count as 0. Returns 0 for a null text, one in
// which nothing could be read, or a date that names no representable time.
int64_t ParseDateTime(std::string_view text, DateOrder order);
inline int64_t ParseDateTime(const char* text, DateOrder order) {
  return text == nullptr ? 0 : ParseDateTime(std::string_view(text), order);
}
inline int64_t ParseDateTime(const std::string& text, DateOrder order) {
  return ParseDateTime(std::string_view(text), order);
}

// Writes "YYYYMMDDhhmmss" of the UTC time t into buffer (cleared first).
// False, writing nothing, when buffer is null, buffer_size is 19 or less, or
// t cannot be converted.
bool FormatUtcStamp(char* buffer, size_t buffer_size, int64_t t);
// The same stamp as a string; empty when t cannot be converted.
std::string FormatUtcStamp(int64_t t);

// Local time as "MM-DD-YYYY hh:mm:ss"; empty when t cannot be converted.
std::string FormatLocalDateTime(int64_t t);
// The same 19 characters into `out`, for writers of many (no text made);
// false, writing nothing, when t cannot be converted or its year is not of
// four digits.
bool LocalDateTimeChars(int64_t t, char (&out)[19]);

}  // namespace doz

#include "eventlog/time_text.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/number.h"
#include "platform/env.h"
#include "platform/timeutil.h"

namespace doz {

int64_t CurrentTime() { return env().NowSeconds(); }

namespace {

// The fields of a date in the shape every inbox date has,
// "YYYY-MM-DD HH:MM:SS" (and no digit after it), read from their places:
// the general reading gives the same fields, and an inbox holds thousands.
bool ReadPlainDate(std::string_view text, int fields[6]) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (text.size() < kShape.size() ||
      (text.size() > kShape.size() && text[kShape.size()] >= '0' && text[kShape.size()] <= '9')) {
    return false;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  auto number = [text](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const size_t at[6] = {0, 5, 8, 11, 14, 17};
  for (int i = 0; i < 6; ++i) fields[i] = number(at[i], i == 0 ? 4 : 2);
  return true;
}

}  // namespace

int64_t ParseDateTime(std::string_view text, DateOrder order) {
  // "%d-%d-%d %d:%d:%d": each number may have blanks before it; the
  // separators must follow the number directly (the blank matches any
  // amount of white space). Fields after the first mismatch stay 0.
  int fields[6] = {0, 0, 0, 0, 0, 0};
  static const char kSeparators[6] = {'-', '-', ' ', ':', ':', '\0'};
  std::string_view p = text;
  int read = 0;
  const bool plain = order == DateOrder::kYearFirst && ReadPlainDate(text, fields);
  if (plain) read = 6;
  for (int i = 0; i < 6 && !plain; ++i) {
    size_t used = 0;
    std::optional<int32_t> field = ParseLeadingInt32(p, &used);
    if (!field) break;
    fields[i] = *field;
    p.remove_prefix(used);
    ++read;
    char sep = kSeparators[i];
    if (sep == ' ') continue;  // the next number skips white space itself
    if (sep == '\0' || p.empty() || p.front() != sep) break;
    p.remove_prefix(1);
  }
  if (read == 0) return 0;
  int year, month, day;
  if (order == DateOrder::kMonthFirst) {
    month = fields[0], day = fields[1], year = fields[2];
  } else {
    year = fields[0], month = fields[1], day = fields[2];
  }
  if (year < INT_MIN + 1900 || month == INT_MIN) return 0;
  struct tm tm_fields {};
  tm_fields.tm_year = year - 1900;
  tm_fields.tm_mon = month - 1;
  tm_fields.tm_mday = day;
  tm_fields.tm_hour = fields[3];
  tm_fields.tm_min = fields[4];
  tm_fields.tm_sec = fields[5];
  int64_t t = MakeLocalTime(tm_fields);
  return t == -1 ? 0 : t;
}

bool FormatUtcStamp(char* buffer, size_t buffer_size, int64_t t) {
  if (buffer == nullptr || buffer_size <= 19) return false;
  std::fill(buffer, buffer + buffer_size, '\0');
  std::string stamp = FormatUtcStamp(t);
  if (stamp.empty()) return false;
  std::copy(stamp.begin(), stamp.end(), buffer);
  return true;
}

std::string FormatUtcStamp(int64_t t) {
  struct tm utc {};
  if (!UtcTime(t, &utc)) return "";
  return StrFormat("%04d%02d%02d%02d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                   utc.tm_hour, utc.tm_min, utc.tm_sec);
}

bool LocalDateTimeChars(int64_t t, char (&out)[19]) {
  struct tm local {};
  if (!LocalTime(t, &local)) return false;
  const int year = local.tm_year + 1900;
  if (year < 0 || year > 9999) return false;
  // The content listing writes three of these per file: digits by hand.
  auto put = [&out](size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, local.tm_mon + 1, 2);
  out[2] = out[5] = '-';
  put(3, local.tm_mday, 2);
  put(6, year, 4);
  out[10] = ' ';
  put(11, local.tm_hour, 2);
  out[13] = out[16] = ':';
  put(14, local.tm_min, 2);
  put(17, local.tm_sec, 2);
  return true;
}

std::string FormatLocalDateTime(int64_t t) {
  char chars[19];
  if (LocalDateTimeChars(t, chars)) return std::string(chars, sizeof chars);
  struct tm local {};
  if (!LocalTime(t, &local)) return "";
  return StrFormat("%02d-%02d-%04d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                   local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace doz

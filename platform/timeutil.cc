#include "platform/timeutil.h"

#include <algorithm>
#include <atomic>

#include "platform/time_os.h"

namespace doz {
namespace {

constexpr int64_t kDay = 86400;
// No zone moves its clocks twice within this much of a time, so a time
// whose offset is the same this far before and after it lies in no gap or
// overlap of the local clock.
constexpr int64_t kSteadyAround = kDay + 2 * 3600;

// Bumped each time the zone is read again: the hours below were found in
// the zone as it was before.
std::atomic<uint64_t> zone_generation{0};

void ReadZone() {
  timeos::ReadZone();
  zone_generation.fetch_add(1, std::memory_order_relaxed);
}

// The library re-reads the zone on every mktime (a stat of the zone file
// each time: thousands per inbox reply). Here it is re-read at most once a
// second, so a zone changed on the machine is still seen at once.
void RefreshZone() {
  static std::atomic<int64_t> last_second{-1};
  // The coarse clock: read for every date converted, and a second is all
  // it needs to tell.
  const int64_t second = timeos::CoarseSecond();
  if (last_second.exchange(second, std::memory_order_relaxed) != second) ReadZone();
}

bool OffsetAt(time_t t, long* offset) {
  struct tm fields {};
  return timeos::Local(t, &fields, offset);
}

// Local hours whose every time has one offset, with a steady day around
// them (no gap, no overlap): a time in one of them is its fields read as
// UTC less that offset. An inbox reply's dates fall in few hours, so a
// handful of checks stand for thousands of conversions. Per thread: no lock.
struct SteadyHour {
  uint64_t generation = 0;
  int64_t local_hour = 0;  // the fields read as UTC, in whole hours
  long offset = 0;
  bool known = false;
};
constexpr size_t kSteadyHours = 64;
thread_local SteadyHour steady_hours[kSteadyHours];

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The offset of the local hour starting at `hour_base` (fields as UTC) when
// the whole hour and a day either side of it keep one offset.
bool SteadyOffset(time_t hour_base, long* offset) {
  long first = 0, at_t = 0, before = 0, end = 0, after = 0;
  if (!OffsetAt(hour_base, &first)) return false;
  time_t t = hour_base - first;
  if (OffsetAt(t, &at_t) && at_t != first) t = hour_base - at_t;
  // Each span between two of these points is shorter than the least time
  // between two changes of a zone, so equal offsets at all of them mean no
  // change in between.
  if (!OffsetAt(t, &first) || first != at_t || !OffsetAt(t - kSteadyAround, &before) ||
      !OffsetAt(t + 3600, &end) || !OffsetAt(t + 3600 + kSteadyAround, &after)) {
    return false;
  }
  if (before != first || end != first || after != first) return false;
  *offset = first;
  return true;
}

}  // namespace

void ReloadLocalZone() { ReadZone(); }

namespace {

// UTC hours with one offset (and one summer-time flag and zone name) from
// start to end: a time in one is broken down as UTC plus that offset. Log
// lines and listings break down thousands of times of few hours. Per
// thread: no lock.
struct KnownHour {
  uint64_t generation = 0;
  int64_t hour = 0;  // seconds since 1970 UTC, in whole hours
  struct tm start {};  // the hour's start, broken down by the library
  long offset = 0;     // the zone's offset east of UTC in that hour
  bool known = false;
};
thread_local KnownHour known_hours[kSteadyHours];

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// What gmtime_r gives for a time of years 1 to 9999, by arithmetic: the
// library's takes a lock and reads the zone for each. False for other
// times, which are the library's.
bool UtcFields(int64_t t, struct tm* out) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01
  constexpr int64_t kEnd = 253402300800;    // 10000-01-01
  if (t < kFirst || t >= kEnd) return false;
  const int64_t days = FloorDiv(t, kDay);
  const int64_t secs = t - days * kDay;
  // Years counted from March, so the leap day ends a year.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t day_of_era = z - era * 146097;
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
  const int64_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  *out = tm{};
  out->tm_year = static_cast<int>(year - 1900);
  out->tm_mon = static_cast<int>(month - 1);
  out->tm_mday = static_cast<int>(day);
  out->tm_hour = static_cast<int>(secs / 3600);
  out->tm_min = static_cast<int>(secs / 60 % 60);
  out->tm_sec = static_cast<int>(secs % 60);
  out->tm_wday = static_cast<int>((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
  out->tm_yday = static_cast<int>(days - DaysFromCivil(year, 1, 1));
  return true;
}

bool SameOffsetAllHour(time_t start, struct tm* start_fields, long* offset) {
  struct tm end {};
  long end_offset = 0;
  const time_t last = start + 3599;
  if (!timeos::Local(start, start_fields, offset) || !timeos::Local(last, &end, &end_offset)) {
    return false;
  }
  return *offset == end_offset && start_fields->tm_isdst == end.tm_isdst &&
         timeos::SameZoneName(*start_fields, end);
}

}  // namespace

bool LocalTime(int64_t t, struct tm* out) {
  constexpr int64_t kFarOff = int64_t{1} << 50;  // no shifting near the ends of the range
  const int64_t hour = FloorDiv(std::clamp(t, -kFarOff, kFarOff), 3600);
  KnownHour& h = known_hours[static_cast<uint64_t>(hour) % kSteadyHours];
  const uint64_t generation = zone_generation.load(std::memory_order_relaxed);
  if (!h.known || h.generation != generation || h.hour != hour) {
    h.generation = generation;
    h.hour = hour;
    h.known = SameOffsetAllHour(static_cast<time_t>(hour * 3600), &h.start, &h.offset);
  }
  if (h.known && t > -kFarOff && t < kFarOff) {
    const int64_t shifted = t + h.offset;
    if (UtcFields(shifted, out) || timeos::Utc(static_cast<time_t>(shifted), out)) {
      out->tm_isdst = h.start.tm_isdst;
      timeos::CopyZone(h.start, out);
      return true;
    }
  }
  long offset = 0;
  return timeos::Local(static_cast<time_t>(t), out, &offset);
}

bool UtcTime(int64_t t, struct tm* out) { return timeos::Utc(static_cast<time_t>(t), out); }

namespace {

// What timegm gives for fields of a date of years 1 to 9999 in their usual
// ranges, by arithmetic on the proleptic Gregorian calendar: timegm
// searches for it through the library's calendar, and an inbox holds
// thousands of dates. False for other fields, which are timegm's to read.
bool UtcSeconds(const struct tm& f, int64_t* out) {
  if (f.tm_year < 1 - 1900 || f.tm_year > 9999 - 1900 || f.tm_mon < 0 || f.tm_mon > 11 ||
      f.tm_mday < 1 || f.tm_mday > 31 || f.tm_hour < 0 || f.tm_hour > 23 || f.tm_min < 0 ||
      f.tm_min > 59 || f.tm_sec < 0 || f.tm_sec > 60) {
    return false;
  }
  // Days since 1970-01-01 of the first of the month, counting years from
  // March so that the leap day ends a year; a day past the month's end
  // runs on into the next, as timegm reads it.
  const int64_t month = f.tm_mon + 1;  // 1..12
  const int64_t year = int64_t{f.tm_year} + 1900 - (month <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(year, 400);
  const int64_t year_of_era = year - era * 400;                           // 0..399
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;  // of the 1st
  const int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const int64_t days = era * 146097 + day_of_era - 719468 + (f.tm_mday - 1);
  *out = days * 86400 + int64_t{f.tm_hour} * 3600 + int64_t{f.tm_min} * 60 + f.tm_sec;
  return true;
}

}  // namespace

int64_t MakeLocalTime(struct tm fields) {
  fields.tm_isdst = -1;
  RefreshZone();
  // The fields read as UTC, less the zone's offset at the result. Only where
  // the offset is the same for a day around it; near a change of the local
  // clock (a gap or an overlap) the library decides as before.
  struct tm as_utc = fields;
  as_utc.tm_isdst = 0;
  int64_t utc = 0;
  const time_t base =
      UtcSeconds(as_utc, &utc) ? static_cast<time_t>(utc) : timeos::FromUtcFields(&as_utc);
  if (base != static_cast<time_t>(-1)) {
    const uint64_t generation = zone_generation.load(std::memory_order_relaxed);
    const int64_t hour = FloorDiv(static_cast<int64_t>(base), 3600);
    SteadyHour& h = steady_hours[static_cast<uint64_t>(hour) % kSteadyHours];
    if (!h.known || h.generation != generation || h.local_hour != hour) {
      h.generation = generation;
      h.local_hour = hour;
      h.known = SteadyOffset(static_cast<time_t>(hour * 3600), &h.offset);
    }
    if (h.known) return static_cast<int64_t>(base) - h.offset;
  }
  long offset = 0, at_t = 0, before = 0, after = 0;
  if (base != static_cast<time_t>(-1) && OffsetAt(base, &offset)) {
    time_t t = base - offset;
    if (OffsetAt(t, &at_t) && at_t != offset) t = base - at_t;
    if (OffsetAt(t, &offset) && offset == at_t && OffsetAt(t - kSteadyAround, &before) &&
        OffsetAt(t + kSteadyAround, &after) && before == offset && after == offset) {
      return static_cast<int64_t>(t);
    }
  }
  return static_cast<int64_t>(timeos::FromLocalFields(&fields));
}

}  // namespace doz

/*
 * Windows forms of the time calls through the C runtime's _s functions and _mkgmtime. Here struct
 * tm has no offset or zone name, so Local computes the offset, and the zone copy and name
 * comparison do nothing.
 */
#include <windows.h>

#include <ctime>

#include "platform/time_os.h"

namespace doz::timeos {

void ReadZone() { _tzset(); }

// GetTickCount64 counts milliseconds since the system started; division gives whole seconds.
int64_t CoarseSecond() { return static_cast<int64_t>(GetTickCount64() / 1000); }

bool Local(time_t t, struct tm* out, long* offset) {
  if (localtime_s(out, &t) != 0) return false;
  // The local fields read as UTC, less the time: the offset east of UTC.
  struct tm copy = *out;
  // For example, at UTC+2 the local fields read as UTC come to t+7200, giving an offset of 7200.
  const time_t as_utc = _mkgmtime(&copy);
  if (as_utc == static_cast<time_t>(-1)) return false;
  *offset = static_cast<long>(as_utc - t);
  return true;
}

bool Utc(time_t t, struct tm* out) { return gmtime_s(out, &t) == 0; }

time_t FromUtcFields(struct tm* fields) { return _mkgmtime(fields); }

time_t FromLocalFields(struct tm* fields) { return mktime(fields); }

void CopyZone(const struct tm&, struct tm*) {}

// With no name to compare, this always says true, leaving the offset and summer-time checks to
// decide.
bool SameZoneName(const struct tm&, const struct tm&) { return true; }

}  // namespace doz::timeos

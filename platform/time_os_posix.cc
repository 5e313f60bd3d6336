/*
 * POSIX forms of the time calls. They use the reentrant _r functions, and struct tm's tm_gmtoff
 * and tm_zone carry the zone's offset and name.
 */
#include <time.h>

#include "platform/time_os.h"

namespace doz::timeos {

void ReadZone() { tzset(); }

int64_t CoarseSecond() {
  struct timespec now {};
  // The coarse monotonic clock is cheaper than the precise one and ample for whole seconds.
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec);
}

bool Local(time_t t, struct tm* out, long* offset) {
  if (localtime_r(&t, out) == nullptr) return false;
  *offset = out->tm_gmtoff;
  return true;
}

bool Utc(time_t t, struct tm* out) { return gmtime_r(&t, out) != nullptr; }

time_t FromUtcFields(struct tm* fields) { return timegm(fields); }

time_t FromLocalFields(struct tm* fields) { return mktime(fields); }

void CopyZone(const struct tm& from, struct tm* to) {
  to->tm_gmtoff = from.tm_gmtoff;
  to->tm_zone = from.tm_zone;
}

// Compares the tm_zone pointers, not the characters they point to.
bool SameZoneName(const struct tm& a, const struct tm& b) { return a.tm_zone == b.tm_zone; }

}  // namespace doz::timeos

// The C library's time calls as timeutil.cc needs them, one set per system
// (time_os_posix.cc, time_os_win.cc). Internal to platform/.
#pragma once

#include <cstdint>
#include <ctime>

namespace doz::timeos {

// Reads the machine's zone again.
void ReadZone();
// A monotonic clock in whole seconds, as cheap as the system has one.
int64_t CoarseSecond();
// `t` broken down in local time, and the zone's offset east of UTC then
// (seconds); false when it cannot be converted.
bool Local(time_t t, struct tm* out, long* offset);
// `t` broken down in UTC.
bool Utc(time_t t, struct tm* out);
// The fields read as UTC (timegm); -1 when they name no time.
time_t FromUtcFields(struct tm* fields);
// The fields read as local time (mktime); -1 when they name no time.
time_t FromLocalFields(struct tm* fields);
// Copies what a local breakdown carries beyond the fields (the zone's
// offset and name where struct tm has them) from `from` to `to`.
void CopyZone(const struct tm& from, struct tm* to);
// Whether two local breakdowns carry the same zone name (where struct tm
// has one).
bool SameZoneName(const struct tm& a, const struct tm& b);

}  // namespace doz::timeos

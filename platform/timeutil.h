// Calendar conversions on 64-bit time values (seconds since 1970 UTC).
#pragma once

#include <cstdint>
#include <ctime>

namespace doz {

// Break t into local or UTC calendar fields; false when it cannot be converted.
[[nodiscard]] bool LocalTime(int64_t t, struct tm* out);
[[nodiscard]] bool UtcTime(int64_t t, struct tm* out);
// Local calendar fields to a time value (daylight saving decided by the
// library); -1 when the fields name no representable time.
int64_t MakeLocalTime(struct tm fields);
// The conversions notice a change of the machine's zone within a second;
// this reads the zone again at once (after TZ was changed in the process).
void ReloadLocalZone();

}  // namespace doz

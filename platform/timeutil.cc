#include "platform/timeutil.h"

#include <atomic>

namespace doz {
namespace {

constexpr int64_t kDay = 86400;
// No zone moves its clocks twice within this much of a time, so a time
// whose offset is the same this far before and after it lies in no gap or
// overlap of the local clock.
constexpr int64_t kSteadyAround = kDay + 2 * 3600;

// The library re-reads the zone on every mktime (a stat of the zone file
// each time: thousands per inbox reply). Here it is re-read at most once a
// second, so a zone changed on the machine is still seen at once.
void RefreshZone() {
  static std::atomic<int64_t> last_second{-1};
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t second = static_cast<int64_t>(now.tv_sec);
  if (last_second.exchange(second, std::memory_order_relaxed) != second) tzset();
}

bool OffsetAt(time_t t, long* offset) {
  struct tm fields {};
  if (localtime_r(&t, &fields) == nullptr) return false;
  *offset = fields.tm_gmtoff;
  return true;
}

}  // namespace

bool LocalTime(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return localtime_r(&tt, out) != nullptr;
}

bool UtcTime(int64_t t, struct tm* out) {
  time_t tt = static_cast<time_t>(t);
  return gmtime_r(&tt, out) != nullptr;
}

int64_t MakeLocalTime(struct tm fields) {
  fields.tm_isdst = -1;
  RefreshZone();
  // The fields read as UTC, less the zone's offset at the result. Only where
  // the offset is the same for a day around it; near a change of the local
  // clock (a gap or an overlap) the library decides as before.
  struct tm as_utc = fields;
  as_utc.tm_isdst = 0;
  const time_t base = timegm(&as_utc);
  long offset = 0, at_t = 0, before = 0, after = 0;
  if (base != static_cast<time_t>(-1) && OffsetAt(base, &offset)) {
    time_t t = base - offset;
    if (OffsetAt(t, &at_t) && at_t != offset) t = base - at_t;
    if (OffsetAt(t, &offset) && offset == at_t && OffsetAt(t - kSteadyAround, &before) &&
        OffsetAt(t + kSteadyAround, &after) && before == offset && after == offset) {
      return static_cast<int64_t>(t);
    }
  }
  return static_cast<int64_t>(mktime(&fields));
}

}  // namespace doz

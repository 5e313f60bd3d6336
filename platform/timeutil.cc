#include "platform/timeutil.h"

namespace doz {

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
  return static_cast<int64_t>(mktime(&fields));
}

}  // namespace doz

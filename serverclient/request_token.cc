// The request token and the machine identifier carried by every request to
// a content server. The token needs no stored secret: it is the traditional
// DES crypt of the UTC date with a salt derived from that date, so the
// server can compute the same value for the current UTC day.
#include <ctime>

#include "base/format.h"
#include "platform/env.h"
#include "platform/password.h"
#include "platform/timeutil.h"
#include "serverclient/request_token.h"

namespace doz {

char MakeSaltChar(int x) {
  int b = x & 63;
  if (b < 10) return static_cast<char>('0' + b);
  if (b < 36) return static_cast<char>('A' + (b - 10));
  if (b < 62) return static_cast<char>('a' + (b - 36));
  return '.';
}

std::string UtcDateKey(int64_t now_utc_seconds) {
  struct tm utc {};
  if (!UtcTime(now_utc_seconds, &utc)) return "";
  return StrFormat("%04d%02d%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

std::string RequestToken(int64_t now_utc_seconds) {
  struct tm utc {};
  if (!UtcTime(now_utc_seconds, &utc)) return "";
  int v = (utc.tm_year + 1900) ^ (utc.tm_mon + 1) ^ utc.tm_mday;
  const char salt[3] = {MakeSaltChar(v >> 8), MakeSaltChar(v), '\0'};
  // Simultaneous calls from the inbox and web server threads cannot mix.
  return DesCrypt(UtcDateKey(now_utc_seconds), salt);
}

std::string RequestToken() { return RequestToken(env().NowSeconds()); }

std::string MachineId() {
  uint32_t id = 0xFFFFFFFFu;
  if (env().RootFsId(&id) != 0) id = 0xFFFFFFFFu;
  return StrFormat("%X", static_cast<unsigned>(id));
}

}  // namespace doz

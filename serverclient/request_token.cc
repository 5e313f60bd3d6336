// The request token and the machine identifier carried by every request to
// a content server. The token needs no stored secret: it is the traditional
// DES crypt of the UTC date with a salt derived from that date, so the
// server can compute the same value for the current UTC day.
#include "serverclient/request_token.h"

#include <ctime>
#include <string>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/env.h"
#include "platform/password.h"
#include "platform/timeutil.h"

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

namespace {

// The token changes once a UTC day, and every request to a server carries
// it: the last day's is kept, so a call on that day is a compare, not a
// crypt. The inbox thread, its receipt sender and the web server's threads
// all ask.
class TokenOfTheDay {
 public:
  std::string Get(int64_t now_utc_seconds) EXCLUDES(mu_) {
    // A UTC day is 86400 seconds of the epoch count; rounded down, so the
    // seconds before 1970 fall on their own day too.
    const int64_t day = now_utc_seconds / 86400 - (now_utc_seconds % 86400 < 0 ? 1 : 0);
    {
      MutexLock lock(mu_);
      if (known_ && day == day_) return token_;
    }
    std::string token = Compute(now_utc_seconds);
    if (token.empty()) return token;  // not kept: the time could not be converted
    MutexLock lock(mu_);
    day_ = day;
    token_ = token;
    known_ = true;
    return token;
  }

 private:
  static std::string Compute(int64_t now_utc_seconds) {
    struct tm utc {};
    if (!UtcTime(now_utc_seconds, &utc)) return "";
    int v = (utc.tm_year + 1900) ^ (utc.tm_mon + 1) ^ utc.tm_mday;
    const char salt[3] = {MakeSaltChar(v >> 8), MakeSaltChar(v), '\0'};
    // Simultaneous calls from the inbox and web server threads cannot mix.
    return DesCrypt(UtcDateKey(now_utc_seconds), salt);
  }

  Mutex mu_;
  bool known_ GUARDED_BY(mu_) = false;
  int64_t day_ GUARDED_BY(mu_) = 0;
  std::string token_ GUARDED_BY(mu_);
};

TokenOfTheDay &Tokens() {
  static TokenOfTheDay *tokens = new TokenOfTheDay;  // never destroyed: threads may ask at exit
  return *tokens;
}

}  // namespace

std::string RequestToken(int64_t now_utc_seconds) { return Tokens().Get(now_utc_seconds); }

std::string RequestToken() { return RequestToken(env().NowSeconds()); }

std::string MachineId() {
  uint32_t id = 0xFFFFFFFFu;
  if (env().RootFsId(&id) != 0) id = 0xFFFFFFFFu;
  return StrFormat("%X", static_cast<unsigned>(id));
}

}  // namespace doz

// The server side of the request token: what a content network recomputes
// for the current UTC day and compares with the token= value of a request.
#include <crypt.h>

#include <cstring>
#include <memory>

#include "base/format.h"
#include "platform/timeutil.h"
#include "tools/sim/simulator.h"

namespace doz::sim {
namespace {

// 0-9, A-Z, a-z for 0..61; 62 and 63 give '.'.
char SaltChar(int x) {
  int b = x & 63;
  if (b < 10) return static_cast<char>('0' + b);
  if (b < 36) return static_cast<char>('A' + b - 10);
  if (b < 62) return static_cast<char>('a' + b - 36);
  return '.';
}

}  // namespace

std::string RequestTokenFor(int64_t utc_seconds) {
  struct tm fields {};
  if (!UtcTime(utc_seconds, &fields)) return "";
  int year = fields.tm_year + 1900, month = fields.tm_mon + 1, day = fields.tm_mday;
  int v = year ^ month ^ day;
  const char salt[3] = {SaltChar(v >> 8), SaltChar(v), '\0'};
  std::string key = StrFormat("%04d%02d%02d", year, month, day);
  auto data = std::make_unique<crypt_data>();  // value-initialised: zeroed, as crypt_r wants
  const char* out = crypt_r(key.c_str(), salt, data.get());
  if (out == nullptr || std::strlen(out) != 13 || out[0] == '*') return "";
  return out;
}

}  // namespace doz::sim

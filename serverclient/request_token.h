// The request token and machine identifier every request to a content
// server carries (token= and id=).
#pragma once

#include <cstdint>
#include <string>

namespace doz {

// One salt character for the low 6 bits of x: 0-9, A-Z, a-z, and "." for 62, 63.
char MakeSaltChar(int x);
// The UTC date of `now_utc_seconds` as "YYYYMMDD"; empty when it cannot be converted.
std::string UtcDateKey(int64_t now_utc_seconds);
// The 13-character token= value for the UTC day of `now_utc_seconds`: the
// traditional DES crypt of UtcDateKey with a salt from the year, month and
// day. Thread-safe, and the same for the same day: the last day's token is
// kept, so only the first call of a UTC day computes one. A content server
// computes the same value. Empty only when the time cannot be converted.
std::string RequestToken(int64_t now_utc_seconds);
// The token for the current time (env().NowSeconds()).
std::string RequestToken();
// The id= value: the root file system's identifier as "%X"; "FFFFFFFF" when
// it cannot be read.
std::string MachineId();

}  // namespace doz

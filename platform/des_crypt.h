// The traditional DES crypt(3) in portable C++: 25 DES encryptions of a
// zero block under a key made of the first 8 characters, with the
// expansion changed by a 12-bit salt, printed as the salt and 11
// characters of [./0-9A-Za-z]. The request token of every server request
// is made with it on systems whose C library has no crypt(3).
#pragma once

#include <string>
#include <string_view>

namespace doz {

// The 13 characters crypt(3) gives for `key` with the two-character
// `salt`; empty when a salt character is not one of [./0-9A-Za-z] (as
// libxcrypt refuses it). Only the low 7 bits of the first 8 key bytes
// count. Pure computation: safe from any thread.
std::string TraditionalDesCrypt(std::string_view key, std::string_view salt);

}  // namespace doz

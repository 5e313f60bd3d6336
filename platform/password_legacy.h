// Console password hashes of earlier versions, which still count where the
// system can check them (crypt(3) on Linux). Internal to platform/.
#pragma once

#include <string>
#include <string_view>

namespace doz {

// True when `password` (not empty, no NUL) hashes to the crypt(3) text
// `hash`, compared in constant time; false where the system has no
// crypt(3).
[[nodiscard]] bool LegacyPasswordMatches(std::string_view password, const std::string& hash);

}  // namespace doz

// The program's name and version, shown in the banner, the console and the
// settings page.
#pragma once

namespace doz {

inline constexpr const char kServiceName[] = "QRV Vedad eza Zazizud";
inline constexpr int kVersionMajor = 1;
inline constexpr int kVersionMinor = 1;
inline constexpr int kVersionPatch = 8;

}  // namespace doz

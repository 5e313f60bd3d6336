// Every key of VELK.INI (section "velk") with its default: the value a
// missing key stands for. One table serves the readers, `-install` (which
// adds the keys a settings file lacks), the package's default /etc/VELK.INI
// and the settings page.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace doz {

struct SettingKey {
  const char* key;
  const char* default_value;  // empty: none, or derived at start (the paths)
};

// In the order a complete settings file lists them.
std::span<const SettingKey> SettingKeys();

// The default of `key`; empty for a key that is not in the table.
std::string_view SettingDefault(std::string_view key);
// The default of an integer key (the integer rule applied to its text).
int SettingDefaultInt(std::string_view key);

// A complete settings file: section "velk" with every key at its default,
// lines ended by LF.
std::string DefaultSettingsFile();

}  // namespace doz

// Every key of VELK.INI (section "velk") with its default: the value a
// missing key stands for. One table serves the readers, `-install` (which
// adds the keys a settings file lacks), the package's default settings
// file and the settings page.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace doz {

struct SettingKey {
  const char* key;
  const char* default_value;  // empty: none, or derived at start (the paths)
  // The values the settings page accepts, for a number key it changes
  // (min < max); others have none.
  int min = 0;
  int max = 0;
  const char* unit = "";   // "minutes", "MiB", ...
  const char* label = "";  // as people name it, e.g. "Inbox frequency"
  bool ranged() const { return min < max; }
};

// In the order a complete settings file lists them.
std::span<const SettingKey> SettingKeys();
// The key's entry; null for a key that is not in the table.
const SettingKey* FindSettingKey(std::string_view key);

// Why `value` (the text a page sent) cannot be stored under the ranged key
// `key`, in a sentence that names the allowed range ("Inbox frequency must
// be a whole number from 30 to 10080 minutes; 5 is too small."); empty when
// it can. The number it stands for goes to *number.
std::string SettingValueProblem(const SettingKey& key, std::string_view value, int* number);

// The default of `key`; empty for a key that is not in the table.
std::string_view SettingDefault(std::string_view key);
// The default of an integer key (the integer rule applied to its text).
int SettingDefaultInt(std::string_view key);

// The value `key` gets from `-install` without a switch, and in the
// package's settings file: its default, except delete_files,
// overwrite_files and confirm_files, which a command line without -delete,
// -dup and -noconfirm sets to 0, 0 and 1 (a missing key means 1, 1, 0).
std::string_view SettingInstallValue(std::string_view key);

// A complete settings file: section "velk" with every key at the value
// -install writes without a switch (SettingInstallValue), lines ended by LF.
std::string DefaultSettingsFile();

}  // namespace doz

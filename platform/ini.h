// INI files with the private-profile rules: section and key names compare
// without case; a value has the blanks around it and one pair of enclosing
// quotes removed. A write replaces the key's line in place, or adds it to its
// section (creating section and file as needed), keeps every other line, and
// replaces the file atomically under one process-wide lock.
#pragma once

#include <optional>
#include <string>

namespace doz {

std::optional<std::string> IniRead(const std::string& path, const std::string& section,
                                   const std::string& key);
// False when the file could not be replaced (the old one is then kept
// whole); *error, when given, receives the errno.
bool IniWrite(const std::string& path, const std::string& section, const std::string& key,
              const std::string& value, int* error = nullptr);

// The private-profile integer rule: an optional minus sign and the leading
// decimal digits; 0 when there are none.
int IniParseInt(const std::string& text);

}  // namespace doz

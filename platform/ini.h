// INI files with the private-profile rules: section and key names compare
// without case; a value has the blanks around it and one pair of enclosing
// quotes removed. A write replaces the key's line in place, or adds it to its
// section (creating section and file as needed), keeps every other line, and
// replaces the file atomically under one process-wide lock. Lines it adds end
// as the file's first line does (LF or CR LF). A write goes through a
// symbolic link to the file it names, keeps the file's owner, group and
// mode, and makes a file that holds a secret (kIniPrivateKey) readable by
// its owner only; a new file is readable by its owner only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace doz {

[[nodiscard]] std::optional<std::string> IniRead(const std::string& path,
                                                 const std::string& section,
                                                 const std::string& key);
// Any value without a line break or NUL reads back as written (one with
// blanks around it, or enclosed in quotes, is stored in double quotes); a
// value with one is refused with EINVAL. False when the file could not be
// replaced (the old one is then kept whole); *error, when given, receives
// the errno.
[[nodiscard]] bool IniWrite(const std::string& path, const std::string& section,
                            const std::string& key, const std::string& value,
                            int* error = nullptr);

// Adds each key of `entries` that `section` does not hold yet, with its
// value, in one replacement of the file; keys already there are kept as
// they are.
[[nodiscard]] bool IniAddMissing(const std::string& path, const std::string& section,
                                 const std::vector<std::pair<std::string, std::string>>& entries,
                                 int* error = nullptr);

// Puts `text` back as the file's whole contents (a step back after a failed
// change), as a write does: atomically, keeping owner, group and mode.
[[nodiscard]] bool IniRestoreText(const std::string& path, const std::string& text,
                                  int* error = nullptr);

// The key whose non-empty value is a secret (the console password's hash).
inline constexpr const char kIniPrivateKey[] = "console_password";

// The private-profile integer rule: an optional minus sign and the leading
// decimal digits; 0 when there are none.
int IniParseInt(const std::string& text);

}  // namespace doz

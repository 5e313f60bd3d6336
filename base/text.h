// Text helpers of the whole program: comparison without letter case (ASCII
// letters only, as every name and keyword the program compares is ASCII)
// and trimming. No operating-system call is made here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace doz {

inline constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string_view text);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
// Where `part` first stands in `text`, compared without case; npos when
// nowhere (an empty part stands at 0).
size_t FindNoCase(std::string_view text, std::string_view part);
// <0, 0 or >0 as `a` sorts before, with or after `b` without case (bytes
// compared as unsigned; a prefix sorts first).
int CompareNoCase(std::string_view a, std::string_view b);

// The text without the characters of `chars` at its start, its end, or both.
inline constexpr std::string_view kBlanks = " \t";
std::string_view TrimLeft(std::string_view text, std::string_view chars = kBlanks);
std::string_view TrimRight(std::string_view text, std::string_view chars = kBlanks);
std::string_view Trim(std::string_view text, std::string_view chars = kBlanks);

// Files of tab-separated lines: a field written with every control
// character (tab and newline among them) as '?', and a line split at its
// tabs (one field more than it has tabs).
std::string TabField(std::string_view text);
std::vector<std::string_view> SplitTabs(std::string_view line);

}  // namespace doz

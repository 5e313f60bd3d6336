/*
 * The out-of-line parts of PathRules, each branching on windows_, so a single object carries
 * either the Linux or the Windows rules. Fold turns a character into its Windows comparison form,
 * and CompareNames, SameName and NameHash all go through it, which keeps ordering, equality and
 * hashing in agreement. The path helpers only scan for separators; none touches the file system or
 * resolves "." and "..".
 */
#include "platform/path.h"

#include <algorithm>
#include <cstdint>

namespace doz {

char PathRules::Fold(char c) const {
  if (!windows_) return c;
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  // Examples: 'A' gives 'a' and '/' gives '\', so "A/b" and "a\B" fold to the same text.
  return c == '/' ? '\\' : c;
}

bool PathRules::IsAbsolute(std::string_view path) const {
  if (!windows_) return !path.empty() && path.front() == '/';
  // OR-ing 0x20 lowercases an ASCII letter, so "C:\x" and "c:/x" are absolute while the
  // drive-relative "C:x" is not.
  if (path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
      IsSeparator(path[2])) {
    return true;
  }
  // A UNC start: two separators and then a name, so "\\server\x" is absolute but "\x" and "\\\"
  // are not.
  return path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}

std::string PathRules::AsDir(std::string_view dir) const {
  std::string out(dir);
  if (!out.empty() && !IsSeparator(out.back())) out += separator();
  return out;
}

std::string PathRules::Join(std::string_view dir, std::string_view name) const {
  std::string out = AsDir(dir);
  out += name;
  return out;
}

std::string_view PathRules::BaseName(std::string_view path) const {
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  // Trailing separators were trimmed first: "a/b/" gives "b", while "/" gives an empty view.
  return path.substr(i);
}

std::string_view PathRules::DirName(std::string_view path) const {
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1])) --i;
  // Trailing separators are not trimmed here, so "a/b/" gives "a/b/" and "b" gives "".
  return path.substr(0, i);
}

std::string PathRules::Parent(std::string_view dir) const {
  // Back to the last separator, cut after it; then from the character
  // before it back to the previous separator, cut after that. The scan
  // stops at the start.
  size_t last = std::string_view::npos;
  for (size_t i = dir.size(); i > 0; --i) {
    if (IsSeparator(dir[i - 1])) {
      last = i - 1;
      break;
    }
  }
  // No separator at all: the text comes back unchanged, e.g. "abc".
  if (last == std::string_view::npos) return std::string(dir);
  // The only separator is the first character: the root, so "/" and "/a" both give "/".
  if (last == 0) return std::string(dir.substr(0, 1));
  for (size_t i = last; i > 0; --i) {
    if (IsSeparator(dir[i - 1])) return std::string(dir.substr(0, i));
  }
  // No separator before the last one: "a/" stays "a/". For "/a/b/" the loop above finds index 2
  // and gives "/a/".
  return std::string(dir.substr(0, last + 1));
}

bool PathRules::IsValidName(std::string_view name) const {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
    if (!windows_) continue;
    const auto u = static_cast<unsigned char>(c);
    // Control characters and <>:"\|?* are refused only under the Windows rules.
    if (u < 0x20 || std::string_view("<>:\"\\|?*").find(c) != std::string_view::npos) return false;
  }
  if (!windows_) return true;
  // Windows would drop a trailing dot or blank, so such names are refused.
  if (name.back() == '.' || name.back() == ' ') return false;
  // The device names, compared without case, before any ending.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return false;
  }
  // Only a single digit from 1 to 9 is refused, so "COM1" is refused but "COM0" and "COM10" pass.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
      upper[3] >= '1' && upper[3] <= '9') {
    return false;
  }
  return true;
}

bool PathRules::SameName(std::string_view a, std::string_view b) const {
  return CompareNames(a, b) == 0;
}

int PathRules::CompareNames(std::string_view a, std::string_view b) const {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(Fold(a[i]));
    const auto y = static_cast<unsigned char>(Fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // On a common prefix the shorter name sorts first: "ab" before "abc".
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

size_t PathRules::NameHash(std::string_view name) const {
  // FNV-1a over the folded bytes.
  uint64_t h = 1469598103934665603ULL;
  for (char c : name) {
    // The folded byte is hashed, so any two names SameName calls equal hash equal.
    h ^= static_cast<unsigned char>(Fold(c));
    h *= 1099511628211ULL;
  }
  return static_cast<size_t>(h);
}

}  // namespace doz

// Paths as the system in use writes them: the one place that knows the
// separator, what makes a path absolute, and when two names are the same
// name. Linux: '/', "/..." is absolute, names compare byte for byte.
// Windows: '\' (and '/', which the system takes as well), "C:\..." and
// "\\server\share\..." are absolute, names compare without case (as the
// file system does). Directory texts end with the separator.
//
// Both rule sets are here on every system (PathRules::Posix(),
// PathRules::Windows()), so each is tested everywhere; the program uses the
// system's own through the free functions below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace doz {

class PathRules {
 public:
  static constexpr PathRules Posix() { return PathRules(false); }
  static constexpr PathRules Windows() { return PathRules(true); }
  // The rules of the system this program was built for.
  static constexpr PathRules Native() {
#ifdef _WIN32
    return Windows();
#else
    return Posix();
#endif
  }

  constexpr char separator() const { return windows_ ? '\\' : '/'; }
  constexpr bool IsSeparator(char c) const { return c == '/' || (windows_ && c == '\\'); }

  // "C:\x", "\\server\share\x" (Windows), "/x" (Linux).
  bool IsAbsolute(std::string_view path) const;
  // `dir` ending with a separator (one added when it has none; an empty
  // text stays empty).
  std::string AsDir(std::string_view dir) const;
  // `name` inside `dir` (a separator between them when `dir` has none).
  std::string Join(std::string_view dir, std::string_view name) const;
  // The last component ("b" of "a/b" and of "a/b/"), without separators.
  std::string_view BaseName(std::string_view path) const;
  // Everything up to and including the separator before the last component
  // ("a/" of "a/b"); empty when there is none.
  std::string_view DirName(std::string_view path) const;
  // The directory holding `dir` (a directory text or a file path), ending
  // with a separator; the root (or `dir` itself when it has no parent) stays.
  std::string Parent(std::string_view dir) const;
  // The components of `path`, without empty ones.
  template <typename OnPart>
  void ForEachPart(std::string_view path, OnPart on) const {
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || IsSeparator(path[i])) {
        if (i > start) on(path.substr(start, i - start));
        start = i + 1;
      }
    }
  }

  // Whether `name` can be a file's name here, as it is written: Linux
  // refuses only '/' and NUL; Windows also the characters <>:"|?* and '\',
  // control characters, a name ending in a dot or a blank (which Windows
  // would silently drop), and the device names CON, PRN, AUX, NUL, COM1-9
  // and LPT1-9, with or without an ending ("nul.mp3" is the device too).
  bool IsValidName(std::string_view name) const;

  // Whether two names (or paths) name the same entry as the file system
  // sees them: byte for byte on Linux; on Windows without case (ASCII
  // letters) and with either separator.
  bool SameName(std::string_view a, std::string_view b) const;
  // An order that agrees with SameName (for maps of names): negative, 0 or
  // positive.
  int CompareNames(std::string_view a, std::string_view b) const;
  // A key that is equal for names SameName calls the same (for hash maps).
  size_t NameHash(std::string_view name) const;

 private:
  explicit constexpr PathRules(bool windows) : windows_(windows) {}
  char Fold(char c) const;
  bool windows_;
};

// The native rules' operations.
inline constexpr char kPathSeparator = PathRules::Native().separator();
inline bool IsPathSeparator(char c) { return PathRules::Native().IsSeparator(c); }
inline bool IsAbsolutePath(std::string_view p) { return PathRules::Native().IsAbsolute(p); }
inline std::string AsDirPath(std::string_view d) { return PathRules::Native().AsDir(d); }
inline std::string JoinPath(std::string_view d, std::string_view n) {
  return PathRules::Native().Join(d, n);
}
inline std::string_view PathBaseName(std::string_view p) { return PathRules::Native().BaseName(p); }
inline std::string_view PathDirName(std::string_view p) { return PathRules::Native().DirName(p); }
inline std::string ParentDirPath(std::string_view d) { return PathRules::Native().Parent(d); }
inline bool IsValidFileName(std::string_view n) { return PathRules::Native().IsValidName(n); }
inline bool SameFileName(std::string_view a, std::string_view b) {
  return PathRules::Native().SameName(a, b);
}

// Orders and hashes names as the file system tells them apart (for the maps
// of names a folder holds).
struct FileNameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return PathRules::Native().CompareNames(a, b) < 0;
  }
};
struct FileNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return PathRules::Native().NameHash(name); }
};
struct FileNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameFileName(a, b); }
};

}  // namespace doz

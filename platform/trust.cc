/*
 * Walks from a file up through each folder above it to the root, and returns the first entry
 * others could change, or empty if there is none.
 */
#include "platform/trust.h"

#include "platform/path.h"

namespace doz {

std::string ChangeableByOthers(const std::string& file) {
  std::string path = file;
  for (int depth = 0;; ++depth) {
    FileInfo info;
    if (path.empty() || env().Stat(path, &info) != 0 || (depth > 0 && !info.is_dir)) return path;
    if (OthersMayChange(info, /*above_parent=*/depth >= 2)) return path;
    // The folder that holds it, without its trailing separator.
    std::string parent(PathDirName(path));
    // Roots such as "/" or "C:\" keep their separator, so the parent can equal the path and the
    // walk stops there.
    while (parent.size() > 1 && IsPathSeparator(parent.back()) &&
           !(parent.size() == 3 && parent[1] == ':')) {
      parent.pop_back();
    }
    if (parent.empty() || parent == path) return std::string();
    path = parent;
  }
}

}  // namespace doz

// The open files and folders of the real Env (env_posix.cc): a File and a
// DirReader on a descriptor, and the opens and the copy its calls share.
// Only platform/ includes this; everyone else has Env.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/env.h"
#include "platform/safe_path.h"

namespace doz::posix {

// Writes all n bytes, again after an interruption; 0 or the errno.
[[nodiscard]] int WriteAll(int fd, const char* p, size_t n);
// The modification time of `st` in nanoseconds.
int64_t MtimeNs(const struct stat& st);
void FillInfo(const struct stat& st, FileInfo* info);
// Sets the extended attribute "user." + name, or removes it when `value` is
// empty (removing one that is not there is no error).
[[nodiscard]] int SetTagOn(int fd, const std::string& name, const std::string& value);

// The File on an open descriptor, which it owns from now on.
std::unique_ptr<File> FileOnDescriptor(int fd);
// The DirReader on an open directory.
std::unique_ptr<DirReader> DirReaderOn(Fd dir);

// Opens the directory a path names, for listing or reading (its trusted
// links followed, no other).
[[nodiscard]] int OpenDirectory(const std::string& dir, Fd* out);
// Opens `name` in `dir` as a regular file with `flags`; `truncate` empties
// it only once it is known to be one. A file with another name elsewhere
// (a hard link) is not opened for writing.
[[nodiscard]] int OpenRegular(int dir, const std::string& name, int flags, mode_t perms,
                              bool truncate, Fd* out);
// Copies the open file `in` into a new file beside `name` in `dir`, syncs
// it and renames it over `name`: `name` is never written in place. In a
// folder others may change, the new file waits in a StagingDir, so no link
// can be swapped in for it before the rename.
[[nodiscard]] int CopyInto(int in, int dir, const std::string& name);

}  // namespace doz::posix

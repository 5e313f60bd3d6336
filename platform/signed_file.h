// Reading a file whose signature is to be checked, one system's way each
// (signed_file_posix.cc, signed_file_win.cc). Internal to platform/.
#pragma once

#include <string>

namespace doz {

// The bytes of the regular file `path`, read from one handle opened
// without following a link (so they are those of the file the name held
// when it was opened). 0, or: ELOOP for a link (Windows: a reparse point),
// EINVAL for anything but a regular file, EFBIG past kMaxSignedFileBytes,
// or the open's or read's own errno.
[[nodiscard]] int ReadSignedFile(const std::string& path, std::string* bytes);

}  // namespace doz

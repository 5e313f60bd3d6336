/*
 * Reads a file for signature checks on Windows. It opens the file once, taking a reparse point as
 * itself rather than its target. The handle's attributes decide refusal, and the bytes are read
 * from the same handle in 64 KiB chunks up to kMaxSignedFileBytes.
 */
#include <windows.h>

#include <cerrno>
#include <vector>

#include "platform/signature.h"
#include "platform/signed_file.h"
#include "platform/win_util.h"

namespace doz {

int ReadSignedFile(const std::string& path, std::string* bytes) {
  bytes->clear();
  // Other readers and deleters may share the file while it is open, but writers may not.
  win::Handle file(CreateFileW(win::WidePath(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file.valid()) return win::LastErrno();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return win::LastErrno();
  // A reparse point is tested before a directory, so a linked directory gives ELOOP.
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EINVAL;
  // For example, high 1 and low 0 make 4294967296 bytes, which is past the bound and gives EFBIG.
  const int64_t size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > kMaxSignedFileBytes) return EFBIG;
  bytes->reserve(static_cast<size_t>(size));
  std::vector<char> chunk(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      return win::LastErrno();
    }
    if (got == 0) break;
    // Checking per chunk refuses a file that grew past the bound after its size was read.
    if (static_cast<int64_t>(bytes->size()) + got > kMaxSignedFileBytes) return EFBIG;
    bytes->append(chunk.data(), got);
  }
  return 0;
}

}  // namespace doz

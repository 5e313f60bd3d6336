// The open files and folders of the real Env on Windows (env_win.cc): a
// File and a DirReader on a handle, what a handle tells of its file, and
// the link rule's check of the reparse points on a path. Only platform/
// includes this; everyone else has Env.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/env.h"
#include "platform/win_util.h"

namespace doz::win {

// Others may read, write, rename and delete a file while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A file time (100 ns ticks since 1601) in nanoseconds since 1970.
int64_t FileTimeNs(const FILETIME& ft);
// Opens what `path` names for its attributes and security; `follow`: a
// reparse point there is followed.
Handle OpenForInfo(const std::wstring& path, bool follow);
// The facts of the open handle's file; 0 or the errno.
int InfoOf(HANDLE h, FileInfo* info);
// True when the reparse point `link` in `folder` may be followed.
bool TrustedReparsePoint(const std::wstring& link, const std::wstring& folder);
// The link rule on every component of `path`: ELOOP for a reparse point
// that may not be used; `last_is_link` says whether the last one is one
// that is not followed.
int CheckLinks(const std::string& path, bool follow_last, bool* last_is_link = nullptr);

class WinFile : public File {
 public:
  explicit WinFile(Handle h) : h_(std::move(h)) {}

  int Read(void* buf, size_t n, size_t* got) override;
  int Write(const void* buf, size_t n) override;
  int Seek(int64_t offset, int whence) override;
  int Sync() override { return FlushFileBuffers(h_.get()) ? 0 : LastErrno(); }
  int Close() override;
  int Info(FileInfo* info) override { return InfoOf(h_.get(), info); }
  // Windows has no owner ids to hand on: a file for its owner alone gets the
  // owner-only list, any other takes what its folder hands down.
  int SetOwnerAndMode(uint32_t, uint32_t, uint32_t mode) override { return SetMode(mode); }
  int SetMode(uint32_t mode) override;
  int TruncateToZero();
  int MakeOwnerOnly() override;

 private:
  Handle h_;
  bool owner_only_ = false;
};

class WinDirReader : public DirReader {
 public:
  explicit WinDirReader(std::string dir);
  int ReadFile(const std::string& name, std::string* out, size_t max_bytes) override;

 private:
  std::string dir_;
};

}  // namespace doz::win

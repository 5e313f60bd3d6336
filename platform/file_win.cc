// The open files and folders of the real Env on Windows (env_win.cc): a
// File and a DirReader on a handle, what a handle tells of its file, and
// the link rule's check of the reparse points on a path.
#include "platform/win_file.h"

#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path.h"
#include "platform/trust.h"

namespace doz::win {
namespace {

const PathRules kRules = PathRules::Windows();

}  // namespace

int64_t FileTimeNs(const FILETIME& ft) {
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // 100 ns ticks since 1601.
  return (static_cast<int64_t>(ticks) - 116444736000000000LL) * 100;
}

// Opens what `path` names for its attributes and security, not following
// a reparse point there.
Handle OpenForInfo(const std::wstring& path, bool follow) {
  return Handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                            nullptr));
}

int InfoOf(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!GetFileInformationByHandle(h, &bh)) return LastErrno();
  info->size = (static_cast<int64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
  info->mtime_ns = FileTimeNs(bh.ftLastWriteTime);
  info->is_dir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->is_link = (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info->links = bh.nNumberOfLinks;
  if (info->is_dir) info->size = 0;
  win::Security sec;
  if (win::SecurityOf(h, &sec)) {
    info->owner = Principal(sec.owner);
    info->owner_trusted = sec.owner_trusted;
    info->others_may_write = sec.others_may_write;
  }
  // Linux's bits, as near as they go: what the settings file keeps.
  info->mode = info->others_may_write ? 0666 : 0644;
  return 0;
}

// A reparse point is followed only when SYSTEM or Administrators own it and
// its folder is not one others may change.
bool TrustedReparsePoint(const std::wstring& link, const std::wstring& folder) {
  Handle h = OpenForInfo(link, /*follow=*/false);
  win::Security sec;
  if (!h.valid() || !win::SecurityOf(h.get(), &sec)) return false;
  // Made by SYSTEM or Administrators: "S-1-5-18", "S-1-5-32-544".
  if (sec.owner != "S-1-5-18" && sec.owner != "S-1-5-32-544") return false;
  Handle dir = OpenForInfo(folder, /*follow=*/true);
  FileInfo info;
  return dir.valid() && InfoOf(dir.get(), &info) == 0 && !OthersMayChange(info, true);
}

// Checks every component of `path` for reparse points as the link rule
// says; `follow_last` lets a trusted one at the end be followed. ELOOP for
// one that may not be used; 0 otherwise (a missing component is the
// operation's to find).
int CheckLinks(const std::string& path, bool follow_last, bool* last_is_link) {
  if (last_is_link != nullptr) *last_is_link = false;
  std::vector<std::string_view> parts;
  kRules.ForEachPart(path, [&](std::string_view p) { parts.push_back(p); });
  std::string prefix;
  if (path.size() >= 2 && kRules.IsSeparator(path[0]) && kRules.IsSeparator(path[1])) {
    prefix = "\\\\";
  } else if (!path.empty() && kRules.IsSeparator(path[0])) {
    prefix = "\\";
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string folder = prefix;
    prefix += parts[i];
    if (i == 0 && parts[i].size() == 2 && parts[i][1] == ':') {
      prefix += '\\';
      continue;
    }
    const std::wstring w = WidePath(prefix);
    const DWORD attributes = GetFileAttributesW(w.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      const bool last = i + 1 == parts.size();
      const bool trusted = TrustedReparsePoint(w, WidePath(folder.empty() ? "." : folder));
      if (last) {
        if (last_is_link != nullptr) *last_is_link = !(follow_last && trusted);
        return 0;
      }
      if (!trusted) return ELOOP;
    }
    prefix += '\\';
  }
  return 0;
}

int WinFile::Read(void* buf, size_t n, size_t* got) {
  *got = 0;
  DWORD read = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!ReadFile(h_.get(), buf, want, &read, nullptr)) {
    const DWORD e = GetLastError();
    return e == ERROR_HANDLE_EOF ? 0 : win::ErrnoOf(e);
  }
  *got = read;
  return 0;
}

int WinFile::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!WriteFile(h_.get(), p, chunk, &wrote, nullptr)) return LastErrno();
    if (wrote == 0) return EIO;
    p += wrote;
    n -= wrote;
  }
  return 0;
}

int WinFile::Seek(int64_t offset, int whence) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  const DWORD method = whence == SEEK_CUR ? FILE_CURRENT : whence == SEEK_END ? FILE_END
                                                                               : FILE_BEGIN;
  return SetFilePointerEx(h_.get(), to, nullptr, method) ? 0 : LastErrno();
}

int WinFile::Close() {
  if (!h_.valid()) return 0;
  const int rc = CloseHandle(h_.Release()) ? 0 : LastErrno();
  return rc;
}

int WinFile::SetMode(uint32_t mode) {
  if ((mode & 077) == 0) return MakeOwnerOnly();
  ACL empty{};
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) return LastErrno();
  owner_only_ = false;
  return win::ErrnoOf(SetSecurityInfo(h_.get(), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION |
                                          UNPROTECTED_DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, &empty, nullptr));
}

int WinFile::TruncateToZero() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h_.get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h_.get())) {
    return LastErrno();
  }
  return 0;
}

int WinFile::MakeOwnerOnly() {
  win::Security sec;
  if (win::SecurityOf(h_.get(), &sec) && !sec.others_may_write && owner_only_) return 0;
  const int rc = win::SetOwnerOnly(h_.get());
  if (rc == 0) owner_only_ = true;
  return rc;
}

WinDirReader::WinDirReader(std::string dir) : dir_(kRules.AsDir(dir)) {}

int WinDirReader::ReadFile(const std::string& name, std::string* out, size_t max_bytes) {
  if (name.find_first_of("\\/:") != std::string::npos || name == "." || name == "..") {
    return ENOENT;
  }
  Handle h(CreateFileW(WidePath(dir_ + name).c_str(), GENERIC_READ, kShareAll, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN,
                       nullptr));
  if (!h.valid()) return LastErrno();
  FileInfo info;
  if (int rc = InfoOf(h.get(), &info); rc != 0) return rc;
  if (info.is_link) return ELOOP;
  if (info.is_dir) return EISDIR;
  WinFile file(std::move(h));
  out->clear();
  char buf[65536];
  while (out->size() < max_bytes) {
    size_t got = 0;
    if (int rc = file.Read(buf, std::min(sizeof buf, max_bytes - out->size()), &got); rc != 0) {
      return rc;
    }
    if (got == 0) break;
    out->append(buf, got);
  }
  return 0;
}

}  // namespace doz::win

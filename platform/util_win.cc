/*
 * Windows helpers for the platform back end: UTF-8 and UTF-16 conversion, Windows and Winsock
 * error codes mapped to errno, wide paths, and a file's security facts. SecurityOf reads an open
 * handle's owner and access list into the trust rule's fields. It judges trust by the system
 * principals and by the user this process runs as. SetOwnerOnly replaces a handle's access list
 * with one that inherits nothing.
 */
#include "platform/win_util.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace doz::win {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  // The first call only measures. A count of zero or less leaves the result empty, so no string is
  // ever sized from a failed call.
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0, nullptr, nullptr);
  // This uses the same measuring pass as Wide. The output holds exactly n bytes and gets no
  // terminator of its own.
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  }
  return out;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOTSUP;
    // Reading past the end counts as success, so callers see 0 and not an error.
    case ERROR_HANDLE_EOF: return 0;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINTR: return EINTR;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENOTCONN: return ENOTCONN;
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEACCES: return EACCES;
    case WSAENOTSOCK: return EBADF;
    case WSAEINPROGRESS: return EINPROGRESS;
    // Any code not listed reads as a generic I/O error.
    default: return EIO;
  }
}

int LastErrno() { return ErrnoOf(GetLastError()); }

std::wstring WidePath(std::string_view path) {
  std::wstring w = Wide(path);
  for (wchar_t& c : w) {
    if (c == L'/') c = L'\\';
  }
  // Only drive-letter paths get the prefix; UNC and relative paths pass as they are. Separators
  // are made '\' first because Windows does not normalize prefixed paths.
  const bool drive = w.size() >= 3 && w[1] == L':' && w[2] == L'\\';
  if (drive && w.size() >= MAX_PATH) return L"\\\\?\\" + w;
  return w;
}

namespace {

// The well-known principals that may always hold a file.
bool IsSystemSid(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

// The user this process runs as.
const std::vector<BYTE>& ProcessUser() {
  // The SID is read once, on first use, and kept for the life of the process. An empty vector
  // means the token could not be read, and then no SID counts as the process user.
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    DWORD size = 0;
    // With no buffer, this call only reports in size the bytes that TOKEN_USER needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      const auto* tu = reinterpret_cast<const TOKEN_USER*>(buf.data());
      const DWORD length = GetLengthSid(tu->User.Sid);
      // The SID is copied out because it lies inside buf, which is freed on return.
      out.assign(static_cast<const BYTE*>(tu->User.Sid),
                 static_cast<const BYTE*>(tu->User.Sid) + length);
    }
    CloseHandle(token);
    return out;
  }();
  return user;
}

bool IsProcessUser(PSID sid) {
  const std::vector<BYTE>& me = ProcessUser();
  return !me.empty() && EqualSid(sid, const_cast<BYTE*>(me.data()));
}

// If any allow entry gives one of these rights to a principal other than the system, the owner or
// CREATOR OWNER, others_may_write becomes true.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                     FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE |
                                     GENERIC_WRITE | GENERIC_ALL;

}  // namespace

bool SecurityOf(HANDLE h, Security* out) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  // owner and dacl point into sd, so sd stays held until return and is freed on every path from
  // here on.
  std::unique_ptr<void, decltype(&LocalFree)> hold(sd, &LocalFree);
  out->owner.clear();
  LPWSTR text = nullptr;
  if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
    out->owner = Narrow(text);
    LocalFree(text);
  }
  out->owner_trusted = owner != nullptr && (IsSystemSid(owner) || IsProcessUser(owner));
  // No access list at all: everyone may do anything.
  out->others_may_write = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Only allow entries that apply to this object count. Deny entries never clear the flag, and
    // inherit-only entries affect only children.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // The SID is stored inline in the entry, starting at SidStart.
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & kWriteRights) == 0) continue;
    // Write rights held by the system, by the owner itself, or by CREATOR OWNER do not count as
    // others being able to write.
    if (IsSystemSid(sid) || (owner != nullptr && EqualSid(sid, owner)) ||
        IsWellKnownSid(sid, WinCreatorOwnerSid)) {
      continue;
    }
    out->others_may_write = true;
  }
  return true;
}

int SetOwnerOnly(HANDLE h) {
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  BYTE admins_sid[SECURITY_MAX_SID_SIZE];
  // These sizes are in-out: each call reads the buffer's size and writes back the SID's actual
  // length.
  DWORD system_size = sizeof system_sid;
  DWORD admins_size = sizeof admins_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size)) {
    return LastErrno();
  }
  EXPLICIT_ACCESSW entries[2] = {};
  PSID sids[2] = {system_sid, admins_sid};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = NO_INHERITANCE;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID set, the name field carries a SID pointer and not text.
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (DWORD rc = SetEntriesInAclW(2, entries, nullptr, &acl); rc != ERROR_SUCCESS) {
    return ErrnoOf(rc);
  }
  // PROTECTED_DACL_SECURITY_INFORMATION keeps the parent folder's inheritable entries out of the
  // new list.
  const DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, acl, nullptr);
  // SetEntriesInAclW allocated the list, and it is released whether or not applying it succeeded.
  LocalFree(acl);
  return ErrnoOf(rc);
}

}  // namespace doz::win

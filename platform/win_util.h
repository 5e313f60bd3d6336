// What the Windows back end's files share: text conversions, the mapping of
// Windows error codes to the errno values callers read, owned handles, and
// paths in the form the wide calls take. Internal to platform/.
#pragma once

#include <windows.h>

// Names of the program's own that the Windows headers take as macros.
#undef CopyFile
#undef OpenEventLog

#include <string>
#include <string_view>

namespace doz::win {

// UTF-8 to UTF-16 and back (invalid sequences become U+FFFD).
std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);

// The errno value for a Windows error code (GetLastError, WSAGetLastError).
int ErrnoOf(DWORD error);
// ErrnoOf(GetLastError()).
int LastErrno();

// `path` as the wide calls take it: separators made '\', and an absolute
// path longer than MAX_PATH given the "\\?\" prefix.
std::wstring WidePath(std::string_view path);

// A handle closed by its destructor.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE Release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }
  void Reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// The trust rule's facts of an open handle (owner, whether it is trusted,
// whether others may write it) into the fields of FileInfo; false when the
// security information cannot be read.
struct Security {
  std::string owner;        // the owner's SID text
  bool owner_trusted = false;
  bool others_may_write = false;
};
[[nodiscard]] bool SecurityOf(HANDLE h, Security* out);

// Gives the open handle an access list of SYSTEM and Administrators only,
// inheriting nothing; 0 or the errno.
[[nodiscard]] int SetOwnerOnly(HANDLE h);

}  // namespace doz::win

// Walking paths without following links other users planted: the real
// Env's file operations (platform/env_posix.cc) stand on these. Internal to
// platform/; env.h's LINKS block says what callers get.
//
// DESIGN
//   A path is walked from "/" (or the working directory) one component at
//   a time, each directory opened relative to the one before with
//   O_PATH | O_NOFOLLOW. A symbolic link met on the way is followed only
//   when it is trusted:
//     - the link is owned by root or by this process's user, and
//     - the directory holding it is owned by one of them and is not
//       writable by group or others, unless it is sticky (then nobody else
//       can rename or remove the link).
//   Any other link is not followed: in the middle of a path it gives ELOOP,
//   as the last component it is left for the operation, which opens with
//   O_NOFOLLOW (so again ELOOP) or acts on the link itself (unlink, stat).
//   At most 40 links are followed in one walk (ELOOP after that).
//   A path whose folders hold no link at all (the common case) has them
//   opened in one call that refuses every link (openat2 with
//   RESOLVE_NO_SYMLINKS): the same folder, without a call per component;
//   any failure there leaves the path to the walk.
//
//   Once walked, the operation itself runs relative to the directory
//   descriptor: whatever is renamed in the path afterwards, it stays in the
//   directory it checked.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace doz::posix {

// An open descriptor, closed by the destructor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The directory that holds a path's last component, open, and that
// component's name ("." when the path names the starting directory).
struct Located {
  Fd dir;
  std::string name;
};

struct LocateOptions {
  // The last component is followed too when it is a trusted link.
  bool follow_last = false;
  // Missing directories on the way are made (mode 0755).
  bool make_dirs = false;
};

// Walks `path` as the DESIGN block says.
[[nodiscard]] int Locate(std::string_view path, LocateOptions options, Located* out);

// True when users other than root and this process's user may add,
// rename or remove entries of the open directory `dir` that are not their
// own: owned by another user, or writable by group or others without the
// sticky bit.
[[nodiscard]] bool OthersMayChange(int dir);

// True when the link `name` in the open directory `dir` is trusted.
[[nodiscard]] bool TrustedLink(int dir, const char* name);

// Opens the regular file `rel` below the directory `base` with `flags`,
// leaving `base` never and following no link (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or the same walk by hand where the
// kernel has no openat2). A link, "..", or a path that is neither a
// regular file nor a directory gives ENOENT; a directory EISDIR.
[[nodiscard]] int OpenBeneath(int base, std::string_view rel, int flags, Fd* out);

// A directory of this process's own, made inside a folder others may
// change, for one move: nobody else can add, swap or remove anything in it,
// so what is renamed out of it is exactly what was put in. Removed (with
// what is left in it) by the destructor.
class StagingDir {
 public:
  StagingDir() = default;
  ~StagingDir();
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  // Makes it in the open directory `parent`.
  [[nodiscard]] int Make(int parent);
  int fd() const { return dir_.get(); }

 private:
  int parent_ = -1;
  std::string name_;
  Fd dir_;
};

// The one name a file takes inside a StagingDir.
inline constexpr char kStagedName[] = "file";

// Gives the open file `fd` the new name `name` in the open directory
// `dir` (a hard link made from the descriptor, not from any path).
[[nodiscard]] int LinkDescriptor(int fd, int dir, const std::string& name);

}  // namespace doz::posix

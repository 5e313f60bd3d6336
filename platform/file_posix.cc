// A File and a DirReader on a descriptor, and the opens and the copy the
// real Env's calls share.
#include "platform/posix_file.h"

#include "platform/temp_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <cerrno>
#include <vector>

namespace doz::posix {

// Loops until all n bytes are written, since write may take fewer; EINTR is retried, and any other
// failure returns its errno. Zero bytes returns 0 without a call.
int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// 5 seconds and 7 nanoseconds give 5000000007.
int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// `mode` keeps the permission, setuid, setgid and sticky bits: st_mode 0100664 gives mode 0664,
// and others_may_write is true because of the group write bit. The owner is trusted when it is
// root or this process's effective user.
void FillInfo(const struct stat& st, FileInfo* info) {
  info->size = st.st_size;
  info->mtime_ns = MtimeNs(st);
  info->is_dir = S_ISDIR(st.st_mode);
  info->is_link = S_ISLNK(st.st_mode);
  info->mode = st.st_mode & 07777;
  info->uid = st.st_uid;
  info->gid = st.st_gid;
  info->owner = Principal(std::to_string(st.st_uid));
  info->owner_trusted = st.st_uid == 0 || st.st_uid == ::geteuid();
  info->others_may_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  info->sticky = (st.st_mode & S_ISVTX) != 0;
  info->links = static_cast<uint32_t>(st.st_nlink);
}

// Tags live in the "user." namespace: the name "etag" becomes "user.etag". An empty value removes
// the tag, and removing one that is absent (ENODATA) counts as success.
int SetTagOn(int fd, const std::string& name, const std::string& value) {
  const std::string key = "user." + name;
  if (value.empty()) {
    if (::fremovexattr(fd, key.c_str()) == 0 || errno == ENODATA) return 0;
    return errno;
  }
  return ::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0 ? errno : 0;
}

namespace {

// Owns `fd_`: the destructor closes it unless Close already ran, and Close sets it to -1, so a
// second Close returns 0 without a call.
class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { Close(); }

  // One read, retried only on EINTR; it may return fewer than n bytes, and zero means the end of
  // the file.
  int Read(void* buf, size_t n, size_t* got) override {
    *got = 0;
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) {
        *got = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  int Write(const void* buf, size_t n) override {
    return WriteAll(fd_, static_cast<const char*>(buf), n);
  }
  int Seek(int64_t offset, int whence) override {
    return ::lseek(fd_, static_cast<off_t>(offset), whence) < 0 ? errno : 0;
  }
  int Sync() override { return ::fsync(fd_) != 0 ? errno : 0; }
  // Only starts writeback of the range on Linux and does not wait for it; no error is reported.
  void StartWriteback(int64_t offset, int64_t n) override {
    if (fd_ >= 0) ::sync_file_range(fd_, offset, n, SYNC_FILE_RANGE_WRITE);
  }
  int Info(FileInfo* info) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    FillInfo(st, info);
    return 0;
  }
  int SetOwnerAndMode(uint32_t uid, uint32_t gid, uint32_t mode) override {
    if (::fchown(fd_, uid, gid) != 0) return errno;
    return SetMode(mode);
  }
  int SetMode(uint32_t mode) override {
    return ::fchmod(fd_, mode & 07777) != 0 ? errno : 0;
  }
  // Clears the group and other bits and keeps the owner and special bits: 0644 becomes 0600, and a
  // file already at 0600 gets no chmod.
  int MakeOwnerOnly() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    if ((st.st_mode & 077) == 0) return 0;
    return SetMode(st.st_mode & 07700);
  }
  int SetTag(const std::string& name, const std::string& value) override {
    return SetTagOn(fd_, name, value);
  }
  int Close() override {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_) != 0 ? errno : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Reads at most max_bytes of the open regular file `fd` into *out; closes
// nothing. A read that returns less than it asked for is the file's end
// (a regular file gives fewer bytes only there), so a small file costs one
// read, into the stack, and a text of its own size.
int ReadFd(int fd, std::string* out, size_t max_bytes) {
  out->clear();
  char small[4096];
  const bool fits = max_bytes <= sizeof small;
  constexpr size_t kStep = 65536;
  size_t had = 0;
  // A file of 1000 bytes with max_bytes 100000 does not fit `small`: `out` grows to 65536, the
  // read returns 1000, fewer than asked, and `out` shrinks to 1000.
  while (had < max_bytes) {
    const size_t want = std::min(fits ? max_bytes : kStep, max_bytes - had);
    if (!fits) out->resize(had + want);
    const ssize_t got = ::read(fd, fits ? small + had : out->data() + had, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      // On failure `out` is emptied, so no partial content is returned.
      out->clear();
      return e;
    }
    had += static_cast<size_t>(got);
    if (static_cast<size_t>(got) < want) break;
  }
  if (fits) {
    out->assign(small, had);
  } else {
    out->resize(had);
  }
  return 0;
}

class PosixDirReader : public DirReader {
 public:
  explicit PosixDirReader(Fd fd) : fd_(std::move(fd)) {}

  // `name` is looked up inside the folder descriptor held since the reader opened, so a later
  // rename of the folder's path does not change which folder is read; O_NOFOLLOW makes a symbolic
  // link fail with ELOOP.
  int ReadFile(const std::string& name, std::string* out, size_t max_bytes) override {
    out->clear();
    // Never through a link; a FIFO put here reads as empty instead of
    // holding the reader.
    Fd file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid()) return errno;
    return ReadFd(file.get(), out, max_bytes);
  }

 private:
  Fd fd_;
};

}  // namespace

std::unique_ptr<File> FileOnDescriptor(int fd) { return std::make_unique<PosixFile>(fd); }

std::unique_ptr<DirReader> DirReaderOn(Fd dir) {
  return std::make_unique<PosixDirReader>(std::move(dir));
}

int OpenDirectory(const std::string& dir, Fd* out) {
  Located at;
  // An empty `dir` means the current folder; O_DIRECTORY and O_NOFOLLOW make a last name that is a
  // symbolic link or not a folder fail.
  if (int rc = Locate(dir.empty() ? "." : dir, {.follow_last = true}, &at); rc != 0) return rc;
  out->Reset(::openat(at.dir.get(), at.name.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return out->valid() ? 0 : errno;
}

// O_NONBLOCK at the open keeps a FIFO from holding the caller; a folder gives EISDIR, any other
// non-regular file EINVAL, and a writer refuses more than one link (EMLINK). Only then is blocking
// restored and the file truncated, and an empty file is never truncated.
int OpenRegular(int dir, const std::string& name, int flags, mode_t perms, bool truncate, Fd* out) {
  Fd fd(::openat(dir, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, perms));
  if (!fd.valid()) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const bool writes = (flags & O_ACCMODE) != O_RDONLY;
  if (writes && st.st_nlink > 1) return EMLINK;
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  if (truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return errno;
  *out = std::move(fd);
  return 0;
}

// Copies `in` from its start into `name` in `dir` by way of a temporary file that is renamed over
// `name`. When OthersMayChange reports `dir`, the temporary file goes into a StagingDir under
// kStagedName; otherwise up to four names from TempNameBeside are tried in `dir` itself, and only
// EEXIST moves on to the next name.
int CopyInto(int in, int dir, const std::string& name) {
  struct stat st {};
  if (::fstat(in, &st) != 0) return errno;
  if (::lseek(in, 0, SEEK_SET) < 0) return errno;
  // The source's permission bits are copied, and special bits dropped: 0755 stays 0755, and a
  // source with none gets 0644.
  const mode_t perms = (st.st_mode & 0777) != 0 ? (st.st_mode & 0777) : 0644;
  StagingDir staging;
  int at = dir;
  std::string tmp;
  Fd out;
  if (OthersMayChange(dir)) {
    if (int rc = staging.Make(dir); rc != 0) return rc;
    at = staging.fd();
    tmp = posix::kStagedName;
    out.Reset(::openat(at, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       perms));
  }
  // The loop runs only when no staging folder was used, since `at` is then still `dir`.
  for (int attempt = 0; attempt < 4 && !out.valid() && at == dir; ++attempt) {
    tmp = TempNameBeside(name);
    out.Reset(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       perms));
    if (!out.valid() && errno != EEXIST) return errno;
  }
  if (!out.valid()) return errno != 0 ? errno : EEXIST;
  int rc = 0;
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t r = ::read(in, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      rc = errno;
      break;
    }
    if (r == 0) break;
    rc = WriteAll(out.get(), buf.data(), static_cast<size_t>(r));
    if (rc != 0) break;
  }
  if (rc == 0 && ::fchmod(out.get(), perms) != 0) rc = errno;  // past the umask
  if (rc == 0 && ::fsync(out.get()) != 0) rc = errno;
  if (::close(out.Release()) != 0 && rc == 0) rc = errno;
  // The rename moves the temporary file from the staging folder, or from `dir` itself, onto `name`
  // in `dir`.
  if (rc == 0 && ::renameat(at, tmp.c_str(), dir, name.c_str()) != 0) rc = errno;
  // The temporary file is removed on any failure, including a failed rename.
  if (rc != 0) ::unlinkat(at, tmp.c_str(), 0);
  return rc;
}

}  // namespace doz::posix

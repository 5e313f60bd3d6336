// The real Env on POSIX system calls.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/env.h"
#include "platform/posix_file.h"
#include "platform/safe_path.h"
#include "platform/thread.h"

// Implements the Env interface with POSIX and Linux calls: clocks, opening files, metadata,
// extended-attribute tags, renames and copies, directory listing, child processes, and file-system
// sync and space queries. Most path operations first pass the path to Locate, which yields an open
// directory descriptor and a final name. They then act with the *at calls relative to that
// descriptor instead of walking the whole path string again. Listing runs through one template,
// Walk, which List and ListNames feed with different callbacks. Children started here inherit this
// process's environment through `environ`, and the single PosixEnv is made by Env::Default and
// never freed.
extern char** environ;

namespace doz {
namespace {

using posix::CopyInto;
using posix::DirReaderOn;
using posix::Fd;
using posix::FileOnDescriptor;
using posix::FillInfo;
using posix::MtimeNs;
using posix::OpenDirectory;
using posix::OpenRegular;
using posix::SetTagOn;
using posix::Located;
using posix::Locate;
using posix::OthersMayChange;
using posix::TrustedLink;
using posix::LinkDescriptor;
using posix::OpenBeneath;
using posix::StagingDir;

// Identity by device and inode, so a different file that now holds the same name is told apart
// from the one seen before.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` from `dir` when it is still the file `was`.
void UnlinkIfSame(int dir, const std::string& name, const struct stat& was) {
  // A failed fstatat, for example because the name is already gone, removes nothing.
  // AT_SYMLINK_NOFOLLOW makes a link placed under the name compare as the link itself, not as its
  // target.
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, was)) {
    ::unlinkat(dir, name.c_str(), 0);
  }
}

// Returns an error number, as posix_spawnp does, rather than setting errno. The char pointers
// point into `argv`'s strings, which outlive the call.
int SpawnImpl(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions, pid_t* pid) {
  // args[0] is the program looked up on PATH, so an empty argv has nothing to run.
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return posix_spawnp(pid, args[0], actions, nullptr, args.data(), environ);
}

class PosixEnv : public Env {
 public:
  // Wall-clock seconds since the epoch; this value can jump when the system clock is set.
  int64_t NowSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  // Steady clock with an unspecified epoch: only differences between two readings mean anything.
  int64_t MonotonicMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // Maps the mode to flags, permission bits and truncation. Example: kCreatePrivate gives
  // O_RDWR|O_CREAT, 0600 and truncate; kCreateNewPrivate adds O_EXCL with 0600 and no truncate, so
  // an existing file fails with EEXIST. Truncation goes to OpenRegular as its own argument, not as
  // O_TRUNC.
  int OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    int flags = 0;
    switch (mode) {
      case OpenMode::kRead: flags = O_RDONLY; break;
      case OpenMode::kReadWrite: flags = O_RDWR; break;
      case OpenMode::kCreateTruncate:
      case OpenMode::kCreatePrivate: flags = O_RDWR | O_CREAT; break;
      case OpenMode::kCreateNew:
      case OpenMode::kCreateNewPrivate: flags = O_RDWR | O_CREAT | O_EXCL; break;
    }
    const bool owner_only =
        mode == OpenMode::kCreatePrivate || mode == OpenMode::kCreateNewPrivate;
    Located at;
    if (int rc = Locate(path, {.follow_last = true}, &at); rc != 0) return rc;
    Fd fd;
    const bool truncate = mode == OpenMode::kCreateTruncate || mode == OpenMode::kCreatePrivate;
    if (int rc = OpenRegular(at.dir.get(), at.name, flags, owner_only ? 0600 : 0644, truncate, &fd);
        rc != 0) {
      return rc;
    }
    *out = FileOnDescriptor(fd.Release());
    return 0;
  }

  // `rel` is opened read-only relative to the opened `base` directory, through OpenBeneath.
  int OpenFileBeneath(const std::string& base, const std::string& rel,
                      std::unique_ptr<File>* out) override {
    Fd dir;
    if (int rc = OpenDirectory(base, &dir); rc != 0) return rc;
    Fd fd;
    if (int rc = OpenBeneath(dir.get(), rel, O_RDONLY, &fd); rc != 0) return rc;
    *out = FileOnDescriptor(fd.Release());
    return 0;
  }

  int Stat(const std::string& path, FileInfo* info) override {
    Located at;
    if (int rc = Locate(path, {.follow_last = true}, &at); rc != 0) return rc;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW reports a link that is still the last name as the link itself.
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    FillInfo(st, info);
    return 0;
  }

  int ListSubDirs(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    std::vector<DirEntry> entries;
    if (int rc = List(dir, "*", /*sizes=*/false, &entries); rc != 0) return rc;
    for (DirEntry& e : entries) {
      if (e.is_dir) names->push_back(std::move(e.name));
    }
    return 0;
  }

  int OpenDirReader(const std::string& dir, std::unique_ptr<DirReader>* out) override {
    Fd fd;
    if (int rc = OpenDirectory(dir, &fd); rc != 0) return rc;
    *out = DirReaderOn(std::move(fd));
    return 0;
  }

  // Tags are extended attributes under the "user." prefix. The first fgetxattr call, with size 0,
  // only asks the current length. If the value grows before the second call reads it, that call
  // fails with ERANGE and the loop asks again. After 4 such races, ERANGE is returned.
  int GetFileTag(const std::string& path, const std::string& name, std::string* value) override {
    Fd fd;
    if (int rc = OpenForTag(path, &fd); rc != 0) return rc;
    const std::string key = "user." + name;
    for (int attempt = 0; attempt < 4; ++attempt) {
      ssize_t n = ::fgetxattr(fd.get(), key.c_str(), nullptr, 0);
      if (n < 0) return errno;
      value->assign(static_cast<size_t>(n), '\0');
      ssize_t got = ::fgetxattr(fd.get(), key.c_str(), value->data(), value->size());
      if (got >= 0) {
        value->resize(static_cast<size_t>(got));
        return 0;
      }
      if (errno != ERANGE) return errno;  // ERANGE: it grew since the size was asked
    }
    return ERANGE;
  }

  int SetFileTag(const std::string& path, const std::string& name,
                 const std::string& value) override {
    Fd fd;
    if (int rc = OpenForTag(path, &fd); rc != 0) return rc;
    return SetTagOn(fd.get(), name, value);
  }

  // Builds an absolute path by reading the /proc/self/fd link of the located directory and
  // appending the last name. Example: the directory reads "/home/u" and the name is "a.txt",
  // giving "/home/u/a.txt"; a name of "." gives "/home/u/".
  int ResolveTrusted(const std::string& path, std::string* resolved) override {
    Located at;
    if (int rc = Locate(path, {.follow_last = true}, &at); rc != 0) return rc;
    struct stat st {};
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return ELOOP;  // a link that is not followed
    }
    std::string dir(4096, '\0');
    const std::string self = "/proc/self/fd/" + std::to_string(at.dir.get());
    const ssize_t n = ::readlink(self.c_str(), dir.data(), dir.size());
    // readlink does not NUL-terminate and writes at most the buffer size, so a result that fills
    // the buffer is treated as cut short.
    if (n <= 0 || static_cast<size_t>(n) >= dir.size()) return ENAMETOOLONG;
    dir.resize(static_cast<size_t>(n));
    if (dir.back() != '/') dir += '/';
    *resolved = at.name == "." ? dir : dir + at.name;
    return 0;
  }

  // Located without following the last name, so a link named here is removed itself; flags 0
  // refuse directories.
  int Unlink(const std::string& path) override {
    Located at;
    if (int rc = Locate(path, {}, &at); rc != 0) return rc;
    return ::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0 ? errno : 0;
  }

  // Only regular files and directories are moved. A link under `from` gives ELOOP and any other
  // type gives EINVAL.
  int Rename(const std::string& from, const std::string& to) override {
    Located src;
    Located dst;
    if (int rc = Locate(from, {}, &src); rc != 0) return rc;
    if (int rc = Locate(to, {}, &dst); rc != 0) return rc;
    struct stat st {};
    if (::fstatat(src.dir.get(), src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return EINVAL;
    if (S_ISDIR(st.st_mode) || !OthersMayChange(src.dir.get())) {
      // Nobody else can put anything in its place: the plain rename.
      if (::renameat(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str()) == 0) {
        return 0;
      }
      // Only a regular file falls back to a copy across file systems; a directory returns the
      // EXDEV error.
      if (errno != EXDEV || S_ISDIR(st.st_mode)) return errno;
      Fd in;
      if (int rc = OpenRegular(src.dir.get(), src.name, O_RDONLY, 0, false, &in); rc != 0) {
        return rc;
      }
      return MoveAcross(in.get(), src, dst);
    }
    // Others may swap the name for a link at any moment: the file is held
    // open and checked, given a second name from that descriptor inside a
    // directory nobody else can change, and moved over `to` from there.
    Fd in;
    if (int rc = OpenRegular(src.dir.get(), src.name, O_RDONLY, 0, false, &in); rc != 0) return rc;
    struct stat held {};
    // The held file's identity lets the old name be removed later only while it still names this
    // same file.
    if (::fstat(in.get(), &held) != 0) return errno;
    StagingDir staging;
    if (int rc = staging.Make(src.dir.get()); rc != 0) return rc;
    if (int rc = LinkDescriptor(in.get(), staging.fd(), posix::kStagedName); rc != 0) {
      return rc == EXDEV ? MoveAcross(in.get(), src, dst) : rc;
    }
    // renameat replaces an existing `to` atomically, so readers see either the old file or the new
    // one.
    if (::renameat(staging.fd(), posix::kStagedName, dst.dir.get(), dst.name.c_str()) != 0) {
      return errno == EXDEV ? MoveAcross(in.get(), src, dst) : errno;
    }
    UnlinkIfSame(src.dir.get(), src.name, held);
    return 0;
  }

  // The source's last name is followed and the destination's is not; CopyInto writes the target
  // from the open source.
  int CopyFile(const std::string& from, const std::string& to) override {
    Located src;
    Located dst;
    if (int rc = Locate(from, {.follow_last = true}, &src); rc != 0) return rc;
    if (int rc = Locate(to, {}, &dst); rc != 0) return rc;
    Fd in;
    if (int rc = OpenRegular(src.dir.get(), src.name, O_RDONLY, 0, false, &in); rc != 0) return rc;
    return CopyInto(in.get(), dst.dir.get(), dst.name);
  }

  int MkDir(const std::string& path) override {
    Located at;
    if (int rc = Locate(path, {}, &at); rc != 0) return rc;
    // 0755 is reduced by the umask; an existing name returns EEXIST.
    return ::mkdirat(at.dir.get(), at.name.c_str(), 0755) != 0 ? errno : 0;
  }

  // Trailing slashes are stripped but a lone "/" is kept. Example: "a/b//" becomes "a/b" and "/"
  // stays "/". The parents are made by Locate with make_dirs, and the last part is made here.
  int MkDirs(const std::string& path) override {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // Only an empty `path` reaches this, since the loop always leaves at least one character.
    if (p.empty()) return EINVAL;
    Located at;
    if (int rc = Locate(p, {.follow_last = true, .make_dirs = true}, &at); rc != 0) return rc;
    if (::mkdirat(at.dir.get(), at.name.c_str(), 0755) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st {};
    if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // An already existing directory still returns EEXIST; a non-directory under that name returns
    // ENOTDIR.
    return S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR;
  }

  int ListDir(const std::string& dir, const std::string& pattern,
              std::vector<DirEntry>* out) override {
    // With sizes, every entry that is not a plain directory is stat'ed for its size and
    // modification time.
    return List(dir, pattern, /*sizes=*/true, out);
  }

  int ListDirTypes(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>* out) override {
    // Without sizes, entries whose d_type is known and is not a link skip fstatat altogether.
    return List(dir, pattern, /*sizes=*/false, out);
  }

  // Stops as soon as out->Add refuses a name and then reports EOVERFLOW. An error from Walk takes
  // precedence over that.
  int ListNames(const std::string& dir, const std::string& pattern, NameList* out) override {
    out->clear();
    bool full = false;
    const int rc = Walk(dir, pattern, /*sizes=*/false,
                        [out, &full](std::string_view name, const DirEntry& facts) {
                          full = !out->Add(name, NameList::KindOf(facts));
                          return !full;
                        });
    return rc != 0 ? rc : full ? EOVERFLOW : 0;
  }

  static int List(const std::string& dir, const std::string& pattern, bool sizes,
                  std::vector<DirEntry>* out) {
    out->clear();
    // Each entry is moved into `out` with its name copied from the dirent before the next readdir
    // overwrites it.
    return Walk(dir, pattern, sizes, [out](std::string_view name, DirEntry& entry) {
      entry.name = name;
      out->push_back(std::move(entry));
      return true;
    });
  }

  // Calls on(name, entry) for each entry listed, `entry` telling all but
  // its name, until it returns false. The name is valid during the call.
  template <typename OnEntry>
  static int Walk(const std::string& dir, const std::string& pattern, bool sizes, OnEntry on) {
    Fd fd;
    if (int rc = OpenDirectory(dir, &fd); rc != 0) return rc;
    // fdopendir takes over the descriptor, and closedir closes it later. Releasing it keeps Fd
    // from closing it a second time.
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) return errno;
    (void)fd.Release();  // the stream owns it now
    const int dfd = ::dirfd(d);
    // Both patterns match every name, so "*.*" also lists names that have no dot.
    const bool all = pattern == "*.*" || pattern == "*";
    // "*" and a plain ending ("*.meta"): an ending compared without case,
    // which is what fnmatch decides for it, without its cost per entry.
    const std::string_view ending =
        pattern.size() > 1 && pattern[0] == '*' &&
                pattern.find_first_of("*?[\\", 1) == std::string::npos
            ? std::string_view(pattern).substr(1)
            : std::string_view();
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!all) {
        if (!ending.empty()) {
          if (name.size() < ending.size() ||
              !EqualsNoCase(name.substr(name.size() - ending.size()), ending)) {
            continue;
          }
        } else if (::fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) {
          continue;
        }
      }
      DirEntry entry;
      // No stat is needed when d_type already says directory, or when sizes are off and the type
      // is known and not a link.
      if (e->d_type == DT_DIR || (!sizes && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)) {
        entry.is_dir = e->d_type == DT_DIR;  // a directory's size is never asked
        if (!on(name, entry)) break;
        continue;
      }
      // Relative to the open directory: no walk of the whole path per entry.
      // A link is followed only when it is trusted.
      struct stat st {};
      // A failed fstatat means the entry vanished between readdir and now.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.broken_link = true;  // gone while listed
      } else if (S_ISLNK(st.st_mode)) {
        // An untrusted link is reported only as a link; a trusted one is stat'ed through, with
        // flags 0, and a dangling target counts as broken.
        if (!TrustedLink(dfd, e->d_name)) {
          entry.is_link = true;
        } else if (::fstatat(dfd, e->d_name, &st, 0) == 0) {
          // Directories, and any entry when sizes are off, get size 0.
          entry.size = S_ISDIR(st.st_mode) || !sizes ? 0 : st.st_size;
          entry.is_dir = S_ISDIR(st.st_mode);
          if (sizes) entry.mtime_ns = MtimeNs(st);
        } else {
          entry.broken_link = true;
        }
      } else {
        entry.size = S_ISDIR(st.st_mode) || !sizes ? 0 : st.st_size;
        entry.is_dir = S_ISDIR(st.st_mode);
        if (sizes) entry.mtime_ns = MtimeNs(st);
      }
      if (!on(name, entry)) break;
    }
    ::closedir(d);
    return 0;
  }

  std::string ExecutablePath() override {
    std::string buf(4096, '\0');
    // Reads the /proc link to this program's binary; a failed read gives an empty string.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return std::string();
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::optional<std::string> GetEnv(const char* name) override {
    const char* v = std::getenv(name);
    // An unset variable gives nullopt, which stays distinct from a variable set to an empty value.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  // Returns the spawn error number. On success the child is reaped by a detached thread, and the
  // caller gets no exit status.
  int Spawn(const std::vector<std::string>& argv) override {
    pid_t pid = 0;
    int rc = SpawnImpl(argv, nullptr, &pid);
    if (rc == 0) {
      // Reap it in the background so no zombie is left; nobody waits on it.
      StartDetachedThread("child reaper", [pid] { int status; ::waitpid(pid, &status, 0); });
    }
    return rc;
  }

  int RunAndWait(const std::vector<std::string>& argv, std::string* output,
                 int* exit_status) override {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The dup2 onto stdout and stderr makes
    // copies without that flag, so the child keeps only those two.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = 0;
    int rc = SpawnImpl(argv, &actions, &pid);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return rc;
    }
    char buf[4096];
    for (;;) {
      ssize_t r = ::read(fds[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // Zero means end-of-file and a negative value other than EINTR is an error; both end the
      // read loop.
      if (r <= 0) break;
      if (output) output->append(buf, static_cast<size_t>(r));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal, or one that did not exit normally, is reported as status 128.
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return 0;
  }

  int SyncFileSystem(const std::string& path) override {
    Located at;
    // An empty path means the current directory. syncfs then flushes the whole file system that
    // holds the opened name.
    if (int rc = Locate(path.empty() ? "." : path, {.follow_last = true}, &at); rc != 0) {
      return rc;
    }
    // O_NONBLOCK keeps opening a FIFO from blocking, and O_NOFOLLOW refuses a link as the last
    // name.
    Fd fd(::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return errno;
    return ::syncfs(fd.get()) != 0 ? errno : 0;
  }

  int MakeDurable(const std::vector<std::string>& paths) override {
    // One syncfs per file system: the folders of the group are told apart
    // by the device that holds them.
    std::vector<dev_t> synced;
    int first = 0;
    for (const std::string& path : paths) {
      Located at;
      // fstat on the located directory gives the device of the folder that holds each path.
      // Example: paths on devices A, A and B cause two syncfs calls.
      int rc = Locate(path, {.follow_last = false}, &at);
      struct stat st {};
      if (rc == 0 && ::fstat(at.dir.get(), &st) != 0) rc = errno;
      if (rc == 0 && std::find(synced.begin(), synced.end(), st.st_dev) == synced.end()) {
        // syncfs needs a descriptor opened for reading, not the walk's O_PATH.
        Fd dir(::openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        rc = !dir.valid() ? errno : ::syncfs(dir.get()) != 0 ? errno : 0;
        if (rc == 0) synced.push_back(st.st_dev);
      }
      // Every path is still attempted after a failure, and the first nonzero error is what gets
      // returned.
      if (first == 0) first = rc;
    }
    return first;
  }

  int RootFsId(uint32_t* id) override {
    struct statvfs vfs {};
    if (::statvfs("/", &vfs) != 0) return errno;
    *id = static_cast<uint32_t>(vfs.f_fsid & 0xFFFFFFFFu);
    return 0;
  }

  int FreeSpace(const std::string& path, int64_t* bytes) override {
    return FileSystemBytes(path, /*total=*/false, bytes);
  }

  int DiskSize(const std::string& path, int64_t* bytes) override {
    return FileSystemBytes(path, /*total=*/true, bytes);
  }

 private:
  // A file for its tags: the regular file itself, never through a link.
  static int OpenForTag(const std::string& path, Fd* out) {
    Located at;
    if (int rc = Locate(path, {.follow_last = true}, &at); rc != 0) return rc;
    return OpenRegular(at.dir.get(), at.name, O_RDONLY, 0, false, out);
  }

  // The open file `in` (named src) copied over dst on another file system,
  // then its old name removed when it is still this file.
  static int MoveAcross(int in, const Located& src, const Located& dst) {
    struct stat held {};
    if (::fstat(in, &held) != 0) return errno;
    if (int rc = CopyInto(in, dst.dir.get(), dst.name); rc != 0) return rc;
    UnlinkIfSame(src.dir.get(), src.name, held);
    return 0;
  }

  // The blocks an unprivileged writer may use, or all blocks, in bytes.
  static int FileSystemBytes(const std::string& path, bool total, int64_t* bytes) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return errno;
    // f_frsize is the fragment size that block counts use; f_bsize is the fallback when it is
    // zero.
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    const uint64_t blocks = total ? vfs.f_blocks : vfs.f_bavail;
    *bytes = unit != 0 && blocks > static_cast<uint64_t>(INT64_MAX) / unit
                 ? INT64_MAX
                 : static_cast<int64_t>(blocks * unit);
    return 0;
  }
};

}  // namespace

Env* Env::Default() {
  // A function-local static is initialized once, even when several threads call this at the same
  // time.
  static PosixEnv* e = new PosixEnv;  // never destroyed: threads may use it at exit
  return e;
}

}  // namespace doz

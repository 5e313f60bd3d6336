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

#include "base/text.h"
#include "platform/env.h"

extern char** environ;

namespace doz {
namespace {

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

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { Close(); }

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
  void StartWriteback(int64_t offset, int64_t n) override {
    if (fd_ >= 0) ::sync_file_range(fd_, offset, n, SYNC_FILE_RANGE_WRITE);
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
  while (had < max_bytes) {
    const size_t want = std::min(fits ? max_bytes : kStep, max_bytes - had);
    if (!fits) out->resize(had + want);
    const ssize_t got = ::read(fd, fits ? small + had : out->data() + had, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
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
  explicit PosixDirReader(int fd) : fd_(fd) {}
  ~PosixDirReader() override { ::close(fd_); }
  PosixDirReader(const PosixDirReader&) = delete;
  PosixDirReader& operator=(const PosixDirReader&) = delete;

  int ReadFile(const std::string& name, std::string* out, size_t max_bytes) override {
    out->clear();
    const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int rc = ReadFd(fd, out, max_bytes);
    ::close(fd);
    return rc;
  }

 private:
  int fd_;
};

int CopyFileImpl(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777 ? st.st_mode & 0777 : 0644);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return e;
  }
  int rc = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      rc = errno;
      break;
    }
    if (r == 0) break;
    rc = WriteAll(out, buf, static_cast<size_t>(r));
    if (rc != 0) break;
  }
  if (rc == 0 && ::fsync(out) != 0) rc = errno;
  if (::close(out) != 0 && rc == 0) rc = errno;
  ::close(in);
  if (rc != 0) ::unlink(to.c_str());
  return rc;
}

int SpawnImpl(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return posix_spawnp(pid, args[0], actions, nullptr, args.data(), environ);
}

class PosixEnv : public Env {
 public:
  int64_t NowSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  int64_t MonotonicMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepMs(int64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  int OpenFile(const std::string& path, OpenMode mode, std::unique_ptr<File>* out) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      case OpenMode::kReadWrite: flags |= O_RDWR; break;
      case OpenMode::kCreateTruncate:
      case OpenMode::kCreatePrivate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd = ::open(path.c_str(), flags, mode == OpenMode::kCreatePrivate ? 0600 : 0644);
    if (fd < 0) return errno;
    *out = std::make_unique<PosixFile>(fd);
    return 0;
  }

  int Stat(const std::string& path, FileInfo* info) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno;
    info->size = st.st_size;
    info->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    info->is_dir = S_ISDIR(st.st_mode);
    info->mode = st.st_mode & 07777;
    info->uid = st.st_uid;
    info->gid = st.st_gid;
    return 0;
  }

  int ListSubDirs(const std::string& dir, std::vector<std::string>* names) override {
    names->clear();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return errno;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_LNK &&
                                          e->d_type != DT_UNKNOWN)) {
        continue;
      }
      struct stat st {};
      if (e->d_type == DT_DIR ||
          (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode))) {
        names->emplace_back(name);
      }
    }
    ::closedir(d);
    return 0;
  }

  int OpenDirReader(const std::string& dir, std::unique_ptr<DirReader>* out) override {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    *out = std::make_unique<PosixDirReader>(fd);
    return 0;
  }

  int GetFileTag(const std::string& path, const std::string& name, std::string* value) override {
    const std::string key = "user." + name;
    for (int attempt = 0; attempt < 4; ++attempt) {
      ssize_t n = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
      if (n < 0) return errno;
      value->assign(static_cast<size_t>(n), '\0');
      ssize_t got = ::getxattr(path.c_str(), key.c_str(), value->data(), value->size());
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
    const std::string key = "user." + name;
    if (value.empty()) {
      if (::removexattr(path.c_str(), key.c_str()) == 0 || errno == ENODATA) return 0;
      return errno;
    }
    return ::setxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0 ? errno : 0;
  }

  int ReadLink(const std::string& path, std::string* target) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISLNK(st.st_mode)) return EINVAL;
    std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return errno;
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        *target = std::move(buf);
        return 0;
      }
      buf.resize(buf.size() * 2);  // the link grew since lstat
    }
    return ENAMETOOLONG;
  }

  int SetOwnerAndMode(const std::string& path, uint32_t uid, uint32_t gid, uint32_t mode) override {
    if (::chown(path.c_str(), uid, gid) != 0) return errno;
    return ::chmod(path.c_str(), mode & 07777) != 0 ? errno : 0;
  }

  int Unlink(const std::string& path) override { return ::unlink(path.c_str()) != 0 ? errno : 0; }

  int Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EXDEV) return errno;
    int rc = CopyFileImpl(from, to);
    if (rc != 0) return rc;
    ::unlink(from.c_str());
    return 0;
  }

  int CopyFile(const std::string& from, const std::string& to) override {
    return CopyFileImpl(from, to);
  }

  int MkDir(const std::string& path) override {
    return ::mkdir(path.c_str(), 0755) != 0 ? errno : 0;
  }

  int MkDirs(const std::string& path) override {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p.empty()) return EINVAL;
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? EEXIST : ENOTDIR;
    for (size_t i = 1; i <= p.size(); ++i) {
      if (i != p.size() && p[i] != '/') continue;
      std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    if (::stat(p.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  }

  int ListDir(const std::string& dir, const std::string& pattern,
              std::vector<DirEntry>* out) override {
    return List(dir, pattern, /*sizes=*/true, out);
  }

  int ListDirTypes(const std::string& dir, const std::string& pattern,
                   std::vector<DirEntry>* out) override {
    return List(dir, pattern, /*sizes=*/false, out);
  }

  static int List(const std::string& dir, const std::string& pattern, bool sizes,
                  std::vector<DirEntry>* out) {
    out->clear();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return errno;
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
      entry.name = name;
      if (!sizes && e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) {
        entry.is_dir = e->d_type == DT_DIR;
        out->push_back(std::move(entry));
        continue;
      }
      if (e->d_type == DT_DIR) {  // a directory's size is never asked
        entry.is_dir = true;
        out->push_back(std::move(entry));
        continue;
      }
      // Relative to the open directory: no walk of the whole path per entry.
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) {
        entry.size = S_ISDIR(st.st_mode) || !sizes ? 0 : st.st_size;
        entry.is_dir = S_ISDIR(st.st_mode);
      } else {
        entry.broken_link = true;
      }
      out->push_back(std::move(entry));
    }
    ::closedir(d);
    return 0;
  }

  std::string ExecutablePath() override {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0) return std::string();
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  std::optional<std::string> GetEnv(const char* name) override {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

  int Spawn(const std::vector<std::string>& argv) override {
    pid_t pid = 0;
    int rc = SpawnImpl(argv, nullptr, &pid);
    if (rc == 0) {
      // Reap it in the background so no zombie is left; nobody waits on it.
      std::thread([pid] { int status; ::waitpid(pid, &status, 0); }).detach();
    }
    return rc;
  }

  int RunAndWait(const std::vector<std::string>& argv, std::string* output,
                 int* exit_status) override {
    int fds[2];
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
      if (r <= 0) break;
      if (output) output->append(buf, static_cast<size_t>(r));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exit_status) *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return 0;
  }

  int SyncFileSystem(const std::string& path) override {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ::syncfs(fd) != 0 ? errno : 0;
    ::close(fd);
    return rc;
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
  // The blocks an unprivileged writer may use, or all blocks, in bytes.
  static int FileSystemBytes(const std::string& path, bool total, int64_t* bytes) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return errno;
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    const uint64_t blocks = total ? vfs.f_blocks : vfs.f_bavail;
    *bytes = unit != 0 && blocks > static_cast<uint64_t>(INT64_MAX) / unit
                 ? INT64_MAX
                 : static_cast<int64_t>(blocks * unit);
    return 0;
  }
};

std::atomic<Env*> g_env{nullptr};

}  // namespace

Env* Env::Default() {
  static PosixEnv* e = new PosixEnv;  // never destroyed: threads may use it at exit
  return e;
}

Env& env() {
  Env* e = g_env.load(std::memory_order_acquire);
  return e != nullptr ? *e : *Env::Default();
}

ScopedEnv::ScopedEnv(Env* e) : previous_(g_env.exchange(e)) {}
ScopedEnv::~ScopedEnv() { g_env.store(previous_); }

bool FileExists(const std::string& path) {
  FileInfo info;
  return env().Stat(path, &info) == 0;
}

int ReadWholeFile(const std::string& path, std::string* out, size_t max_bytes) {
  out->clear();
  std::unique_ptr<File> f;
  int rc = env().OpenFile(path, OpenMode::kRead, &f);
  if (rc != 0) return rc;
  char buf[65536];
  while (out->size() < max_bytes) {
    size_t want = std::min(sizeof buf, max_bytes - out->size());
    size_t got = 0;
    rc = f->Read(buf, want, &got);
    if (rc != 0) return rc;
    if (got == 0) break;
    out->append(buf, got);
  }
  return 0;
}

int WriteTempFile(const std::string& path, std::string_view data, std::string* tmp_path) {
  *tmp_path = path + ".tmp" + std::to_string(::getpid());
  std::unique_ptr<File> f;
  int rc = env().OpenFile(*tmp_path, OpenMode::kCreateTruncate, &f);
  if (rc != 0) return rc;
  rc = f->Write(data.data(), data.size());
  int close_rc = f->Close();
  if (rc == 0) rc = close_rc;
  if (rc != 0) env().Unlink(*tmp_path);
  return rc;
}

int WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  std::unique_ptr<File> f;
  int rc = env().OpenFile(tmp, OpenMode::kCreateTruncate, &f);
  if (rc != 0) return rc;
  rc = f->Write(data.data(), data.size());
  if (rc == 0) rc = f->Sync();
  int close_rc = f->Close();
  if (rc == 0) rc = close_rc;
  if (rc == 0) rc = env().Rename(tmp, path);
  if (rc != 0) env().Unlink(tmp);
  return rc;
}

}  // namespace doz

#include "platform/safe_path.h"
#include "platform/temp_name.h"

#include "platform/posix_file.h"
#include "platform/trust.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>

namespace doz::posix {
namespace {

constexpr int kMaxLinks = 40;

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The components of `path`, without empty ones and ".".
void SplitInto(std::string_view path, std::deque<std::string>* parts, bool at_front) {
  std::deque<std::string> found;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(i, slash - i);
    if (!part.empty() && part != ".") found.emplace_back(part);
    i = slash + 1;
  }
  if (at_front) {
    parts->insert(parts->begin(), found.begin(), found.end());
  } else {
    parts->insert(parts->end(), found.begin(), found.end());
  }
}

int OpenStart(bool absolute, Fd* dir) {
  const int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  dir->Reset(fd);
  return 0;
}

// Opens the folders before the last component of `rest` (the components of
// `path`) in one call when none of them is a link: openat2 refuses every
// link on the way (RESOLVE_NO_SYMLINKS), so the folder it opens is the one
// the walk would reach one component at a time. Leaves `rest` its last
// component then; false (and nothing changed) on any failure, a link on the
// way included, which the walk then meets itself.
bool OpenParentAtOnce(std::string_view path, std::deque<std::string>* rest, Fd* dir) {
#ifdef SYS_openat2
  if (rest->size() < 2) return false;
  std::string parent = path.front() == '/' ? "/" : "";
  for (size_t i = 0; i + 1 < rest->size(); ++i) {
    parent += (*rest)[i];
    parent += '/';
  }
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd =
      static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, parent.c_str(), &how, sizeof how));
  if (fd < 0) return false;
  dir->Reset(fd);
  rest->erase(rest->begin(), rest->end() - 1);
  return true;
#else
  (void)path;
  (void)rest;
  (void)dir;
  return false;
#endif
}

int ReadLinkAt(int dir, const std::string& name, std::string* target) {
  std::string buf(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *target = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
  return ENAMETOOLONG;
}

}  // namespace

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool OthersMayChange(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return true;
  FileInfo info;
  FillInfo(st, &info);
  // Entries in a sticky folder are renamed and removed by their owners alone.
  return doz::OthersMayChange(info, /*above_parent=*/true);
}

bool TrustedLink(int dir, const char* name) {
  struct stat link {};
  if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
    return false;
  }
  if (!TrustedOwner(link.st_uid)) return false;
  return !OthersMayChange(dir);
}

int Locate(std::string_view path, LocateOptions options, Located* out) {
  if (path.empty()) return ENOENT;
  std::deque<std::string> rest;
  SplitInto(path, &rest, false);
  Fd dir;
  // Most paths hold no link: their folders are opened at once, and the walk
  // below takes up only the last component.
  if (!OpenParentAtOnce(path, &rest, &dir)) {
    if (int rc = OpenStart(path.front() == '/', &dir); rc != 0) return rc;
  }
  int links = 0;
  while (!rest.empty()) {
    const bool last = rest.size() == 1;
    const std::string& part = rest.front();
    if (last && !options.follow_last) break;
    if (!last || part == "..") {
      int fd = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && options.make_dirs && !last) {
        if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        fd = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd >= 0) {
        dir.Reset(fd);
        rest.pop_front();
        continue;
      }
      if (errno != ENOTDIR && errno != ELOOP) return errno;
      if (last) break;
    }
    // A link, or (as the last component) anything else.
    struct stat st {};
    if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (last) break;  // a name to be made
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (last) break;
      return ENOTDIR;
    }
    if (!TrustedLink(dir.get(), part.c_str())) {
      if (last) break;  // the operation meets the link itself
      return ELOOP;
    }
    if (++links > kMaxLinks) return ELOOP;
    std::string target;
    if (int rc = ReadLinkAt(dir.get(), part, &target); rc != 0) return rc;
    if (target.empty()) return ENOENT;
    rest.pop_front();
    SplitInto(target, &rest, true);
    if (target.front() == '/') {
      if (int rc = OpenStart(true, &dir); rc != 0) return rc;
    }
  }
  out->dir = std::move(dir);
  out->name = rest.empty() ? std::string(".") : rest.front();
  return 0;
}

int OpenBeneath(int base, std::string_view rel, int flags, Fd* out) {
  const std::string path(rel);
  if (path.empty()) return EISDIR;  // the folder itself
  if (path.front() == '/') return ENOENT;
  // No ".." at all, even one that would stay inside.
  for (size_t at = path.find(".."); at != std::string::npos; at = path.find("..", at + 1)) {
    const bool starts = at == 0 || path[at - 1] == '/';
    const bool ends = at + 2 == path.size() || path[at + 2] == '/';
    if (starts && ends) return ENOENT;
  }
  flags |= O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = -1;
#ifdef SYS_openat2
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  fd = static_cast<int>(::syscall(SYS_openat2, base, path.c_str(), &how, sizeof how));
  if (fd < 0 && errno != ENOSYS) {
    return errno == ENOENT || errno == ELOOP || errno == EXDEV || errno == ENOTDIR ? ENOENT
                                                                                    : errno;
  }
#endif
  if (fd < 0) {
    // No openat2: the same walk by hand, every component with O_NOFOLLOW.
    std::deque<std::string> parts;
    SplitInto(path, &parts, false);
    if (parts.empty()) return ENOENT;
    Fd dir(::dup(base));
    if (!dir.valid()) return errno;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      const int next =
          ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return errno == ELOOP || errno == ENOTDIR ? ENOENT : errno;
      dir.Reset(next);
    }
    fd = ::openat(dir.get(), parts.back().c_str(), flags);
    if (fd < 0) return errno == ELOOP ? ENOENT : errno;
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return ENOENT;
  const int fl = ::fcntl(file.get(), F_GETFL);
  if (fl >= 0) ::fcntl(file.get(), F_SETFL, fl & ~O_NONBLOCK);
  *out = std::move(file);
  return 0;
}

StagingDir::~StagingDir() {
  if (!dir_.valid()) return;
  ::unlinkat(dir_.get(), kStagedName, 0);
  dir_.Reset();
  // By name: when its owner renamed it away meanwhile, an empty directory
  // of root's is all that is left in their folder.
  ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
}

int StagingDir::Make(int parent) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    name_ = ".dozurav-move-" + UnpredictableDigits();
    if (::mkdirat(parent, name_.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 3) return errno;
  }
  parent_ = parent;
  dir_.Reset(::openat(parent, name_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_.valid()) return errno;
  // Swapped for another directory between the two calls: only one that
  // nobody else can change will do.
  if (OthersMayChange(dir_.get())) {
    dir_.Reset();
    return EPERM;
  }
  return 0;
}

}  // namespace doz::posix

namespace doz {

std::string UnpredictableDigits() {
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // No random source yet (very early boot): the clock and a counter still
    // make the name new, and O_EXCL refuses one another user took first.
    static std::atomic<uint64_t> counter{0};
    value = static_cast<uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count()) *
                6364136223846793005ULL +
            counter.fetch_add(1) + static_cast<uint64_t>(::getpid());
  }
  return std::to_string(value);
}

}  // namespace doz

namespace doz::posix {

int LinkDescriptor(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOENT && errno != EPERM) return errno;
  // Without the capability that AT_EMPTY_PATH needs, the descriptor's own
  // entry in /proc names the same open file.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace doz::posix

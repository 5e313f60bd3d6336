#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/number.h"

namespace doz {
namespace {

// A small file of /proc, whole; none when it cannot be read.
std::optional<std::string> ReadProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(chunk, static_cast<size_t>(n));
  }
}

// The blank-separated fields of /proc/self/stat after the command name
// (which is in parentheses and may hold blanks): [0] is the state, field
// N of proc(5) is [N - 3].
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    const size_t start = stat.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    stat.remove_prefix(start);
    const size_t end = stat.find_first_of(" \n");
    fields.push_back(stat.substr(0, end));
    if (end == std::string_view::npos) break;
    stat.remove_prefix(end);
  }
  return fields;
}

std::optional<int64_t> Number(std::string_view text) { return ParseDigits(text); }

// Seconds since 1970 when the machine booted ("btime" of /proc/stat).
std::optional<int64_t> BootTime() {
  const std::optional<std::string> text = ReadProcFile("/proc/stat");
  if (!text) return std::nullopt;
  const size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + 7;
  const size_t end = text->find('\n', start);
  return Number(std::string_view(*text).substr(start, end == std::string::npos ? end : end - start));
}

std::optional<int64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const std::string own = std::to_string(::dirfd(dir));
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

uint32_t EffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

int RaiseOpenFileLimit(uint64_t* before, uint64_t* after) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  *before = *after = limit.rlim_cur;
  if (limit.rlim_cur == limit.rlim_max) return 0;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  *after = limit.rlim_cur;
  return 0;
}

void ReturnLargeBlocksWhenFreed() {
  // A bound set here is never raised by the library.
  (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ReturnFreedMemory() {
  // The answer (whether anything was given back) changes nothing here.
  (void)::malloc_trim(0);
}

ProcessUsage ReadProcessUsage() {
  ProcessUsage usage;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (const std::optional<std::string> stat = ReadProcFile("/proc/self/stat")) {
    const std::vector<std::string_view> f = StatFields(*stat);
    // utime 14, stime 15, starttime 22, rss 24 (proc(5)).
    if (f.size() > 21 && ticks > 0) {
      const std::optional<int64_t> user = Number(f[11]), system = Number(f[12]);
      if (user && system) usage.cpu_seconds = static_cast<double>(*user + *system) / ticks;
      const std::optional<int64_t> start = Number(f[19]);
      const std::optional<int64_t> boot = BootTime();
      if (start && boot) usage.start_time = static_cast<double>(*boot) + static_cast<double>(*start) / ticks;
      const std::optional<int64_t> rss = Number(f[21]);
      if (rss && page > 0) usage.resident_bytes = *rss * page;
    }
  }
  usage.open_fds = OpenDescriptors();
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    usage.max_fds = static_cast<int64_t>(limit.rlim_cur);
  }
  return usage;
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

int ShortageNow() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IsResourceShortage(errno) ? errno : 0;
  ::close(fd);
  return 0;
}

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r: the text, in the buffer or a static one.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace doz

/*
 * The process calls on POSIX: the effective user id, raising the soft limit of open descriptors,
 * telling a resource shortage apart from other errors, and the system's text for an errno.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace doz {

uint32_t EffectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

int RaiseOpenFileLimit(uint64_t* before, uint64_t* after) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  *before = *after = limit.rlim_cur;
  // Already at the hard limit: nothing is set, and before equals after.
  if (limit.rlim_cur == limit.rlim_max) return 0;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  *after = limit.rlim_cur;
  return 0;
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

int ShortageNow() {
  // Opening /dev/null is a probe: if even that fails with a shortage errno, the process has none
  // to spare right now.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // A failure for any other reason, such as a missing /dev/null, counts as no shortage and gives
  // 0.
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

/*
 * Lowers the soft open-file limit to the lowest free descriptor number and restores the saved
 * limits on destruction.
 */
#include "tests/helpers/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace doz::testing {

NoMoreDescriptors::NoMoreDescriptors() {
  ::getrlimit(RLIMIT_NOFILE, &saved_);
  // With descriptors 0 to 4 open, this gets 5; a limit of 5 then allows only 0 to 4.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  rlimit limit = saved_;
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  ok_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

NoMoreDescriptors::~NoMoreDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

}  // namespace doz::testing

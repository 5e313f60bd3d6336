/*
 * Both streams are flushed after each write, so text appears at once.
 */
#include "platform/std_streams.h"

#include <cstdio>

namespace doz {

void StdOut(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void StdErr(std::string_view text) {
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

}  // namespace doz

#include <pthread.h>

#include "platform/thread_name.h"

namespace doz {

void NameThisThread(const std::string& name) {
  // A thread without its name works the same.
  (void)pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace doz

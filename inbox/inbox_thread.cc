#include "inbox/inbox.h"

#include "platform/env.h"

namespace doz {

WorkerHandshake& InboxHandshake() {
  static WorkerHandshake handshake;
  return handshake;
}

std::atomic<bool>& ForceFlag() {
  static std::atomic<bool> force{false};
  return force;
}

void InboxThread() {
  WorkerHandshake& hs = InboxHandshake();
  hs.started.Set();
  while (!hs.stop.load()) env().SleepMs(100);
  hs.stopped.Set();
}

}  // namespace doz

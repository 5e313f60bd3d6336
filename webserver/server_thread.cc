#include "platform/env.h"
#include "webserver/webserver.h"

namespace doz {

WorkerHandshake& ServerHandshake() {
  static WorkerHandshake handshake;
  return handshake;
}

ManualResetEvent& ServerRestartEvent() {
  static ManualResetEvent restart;
  return restart;
}

void WebServerThread() {
  WorkerHandshake& hs = ServerHandshake();
  hs.started.Set();
  while (!hs.stop.load()) env().SleepMs(100);
  hs.stopped.Set();
}

}  // namespace doz

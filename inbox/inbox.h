// The inbox worker: keeps every account's content folder in step with its
// content network. The service host starts it and stops it through its
// handshake; the console sets the force flag to ask for a pass now.
#pragma once

#include <atomic>

#include "platform/event.h"

namespace doz {

WorkerHandshake& InboxHandshake();
// Set by the console's forced download; cleared at the end of the pass it triggered.
std::atomic<bool>& ForceFlag();

// The thread body: signals `started` on entry and `stopped` on exit, and
// runs until the handshake's stop flag is set.
void InboxThread();

}  // namespace doz

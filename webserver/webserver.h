// The local web server worker: serves the browser console on `baseport`.
// The service host starts and stops it through its handshake; the settings
// page sets the restart event to make it reopen its listener on a new port.
#pragma once

#include "platform/event.h"

namespace doz {

WorkerHandshake& ServerHandshake();
ManualResetEvent& ServerRestartEvent();

// The thread body: signals `started` on entry and `stopped` on exit, and
// runs until the handshake's stop flag is set.
void WebServerThread();

}  // namespace doz

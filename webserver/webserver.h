// The local web server worker: serves the browser console on `baseport`.
// The service host starts and stops it through its handshake; the settings
// page sets the restart event to make it reopen its listener on a new port.
//
// The server thread (webserver/http_server.h) collects each request and
// hands it to the dispatcher (webserver/dispatch.h), which runs the route's
// handler (webserver/routes.h) with the request's query, parsed once
// (webserver/query.h). A handler returns its whole reply
// (webserver/reply.h); the dispatcher puts the header, with the body's
// length, before it. Handlers decode their parameter values themselves with
// UrlDecode (base/escape.h).
#pragma once

#include <string>

#include "platform/event.h"
#include "webserver/listener_retry.h"

namespace doz {

WorkerHandshake& ServerHandshake();
ManualResetEvent& ServerRestartEvent();

// The thread body: signals `started` on entry and `stopped` on exit, and
// runs until the handshake's stop flag is set.
void WebServerThread();

// The settings page's port change: opens the listener on `port` (and
// console_address) now, beside the one in use. False, with what failed in
// *failure, when the port cannot be opened (another program holds it, ...):
// the console stays where it is. Otherwise the server loop takes it over
// when the restart event makes it move, after the reply is out. Runs on the
// server thread (a handler).
[[nodiscard]] bool OpenConsoleListenerAhead(int port, ListenerFailure* failure);
// Closes a listener opened ahead that will not be used (the new port could
// not be saved).
void DropConsoleListenerAhead();

// The console's address as a browser on this machine opens it, for the
// listening address (console_address; empty, "0.0.0.0" or "::": this
// machine's loopback) and port: "http://127.0.0.1:5000/".
std::string ConsoleUrlFor(std::string address, int port);

// The address the console's listener is bound to ("0.0.0.0" for every IPv4
// interface, "::" for every IPv6 one), for the settings page; empty while
// no listener is open.
std::string ConsoleListeningAddress();

}  // namespace doz

// The dispatch of one console request: the access rules, then the route
// or the file its path names.
//
// The URL space: an exact route's path (webserver/routes.h, such as
// "/metrics"); else a path containing "cgi" goes to the page routes (XML),
// one containing "svc" to the service routes (JSON); else the path names a
// file (webserver/file_answer.h). A handler returns its reply whole
// (webserver/reply.h) and the dispatcher puts the header before it, so
// every header declares its body's length. Answers carry status 200, but
// the refusals of the access rules (webserver/access.h: 401, 403 or 429)
// and a probe's answer while something is wrong (503). Every answer carries
// "X-Content-Type-Options: nosniff", so a browser never takes a file for
// another type than the one named.
//
// Requests answered with nothing at all (the connection just closes): a
// request text with a NUL byte before its end, a path with "..", and a
// "cgi" or "svc" path that names no route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "webserver/access.h"
#include "webserver/file_answer.h"
#include "webserver/reply.h"
#include "webserver/request.h"
#include "webserver/routes.h"

namespace doz {

// Where a request came from: the peer's address as the socket layer gives
// it, the gate that keeps the password failures (none: a fresh one for
// this request), and the connection's socket, whose other end's owner
// decides what a peer of this machine may change (none: nobody's, so
// changes need the password).
struct RequestPeer {
  std::string address = "127.0.0.1";
  ConsoleGate* gate = nullptr;
  int64_t now_ms = 0;  // monotonic clock, for the gate
  net::Socket socket = net::kNoSocket;
};

// The answer to one complete request text (everything but sending it and
// closing the connection). Uses the route table that is current when it
// starts, once.
Answer AnswerRequest(std::string_view request_text, const std::string& document_root,
                     const RequestPeer& peer = RequestPeer());

}  // namespace doz

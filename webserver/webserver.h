// The local web server worker: serves the browser console on `baseport`.
// The service host starts and stops it through its handshake; the settings
// page sets the restart event to make it reopen its listener on a new port.
//
// The handlers of the routes (webserver/routes.h) are called by the
// dispatcher with a ReplyWriter and the request's query, parsed once
// (webserver/query.h). The handler writes the whole body with
// Send/SendFormatted and returns (its result is ignored); the dispatcher then
// sends the response header, with the body's length, and the body. Handlers
// decode their parameter values themselves with UrlDecode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/escape.h"
#include "platform/env.h"
#include "platform/event.h"
#include "webserver/query.h"

namespace doz {

WorkerHandshake& ServerHandshake();
ManualResetEvent& ServerRestartEvent();

// The thread body: signals `started` on entry and `stopped` on exit, and
// runs until the handshake's stop flag is set.
void WebServerThread();

// The address the console's listener is bound to ("0.0.0.0" for every IPv4
// interface, "::" for every IPv6 one), for the settings page; empty while
// no listener is open.
std::string ConsoleListeningAddress();

// Where a console handler writes its reply body.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  // Sends the bytes; false when they did not all go out (the connection is
  // gone, and further sends are pointless).
  virtual bool Send(std::string_view bytes) = 0;
  // printf-style Send.
  bool SendFormatted(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Sends the rest of an open file after what was sent so far: `size` bytes
  // (as the file's size was read before the header went out), named `shown`
  // in the progress lines. This writer reads and sends it at once; the web
  // server's connections keep the file and send it as the peer reads.
  virtual void SendFileBody(std::unique_ptr<File> file, int64_t size, std::string shown);
};

// Collects everything sent, for tests of handlers without sockets.
class StringReplyWriter : public ReplyWriter {
 public:
  bool Send(std::string_view bytes) override {
    text_.append(bytes);
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace doz

// The web server's connections: the listener and up to 15 clients, each
// collecting one request header, and the loop of the server thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/event.h"
#include "platform/net.h"

namespace doz {

// The server's waits and limits; tests shorten them.
struct ServerTimings {
  int64_t retry_ms = 1000;           // wait before opening a listener again after a failure
  int64_t restart_delay_ms = 1000;   // pause before closing everything on a restart
  // Longest wait for a readable connection, and so for a stop request to be
  // seen: the whole process ends within a few seconds of a stop.
  int poll_timeout_ms = 1000;
  int64_t request_timeout_ms = 30000;  // a request not complete by then is closed
  int64_t drain_ms = 1000;           // longest wait for a peer to close after an answer
};

class HttpServer {
 public:
  static constexpr int kSlots = 16;  // slot 0 is the listener
  static constexpr size_t kMaxRequestBytes = 1023;

  HttpServer(std::string document_root, const ServerTimings& timings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& document_root() const { return document_root_; }

  // Opens the listener on every interface; 0, or -1 after the console and
  // event-log lines.
  int OpenListener(int port);
  // One poll. True when a connection's request is complete: *socket and
  // *request (the header, ending in CR LF CR) are set.
  bool PollConnections(net::Socket* socket, std::string* request);
  // Half-closes the connection, waits (bounded) for the peer to close, and
  // frees its slot. 1 when no slot holds the socket.
  int CloseConnection(net::Socket socket);
  // Closes every slot, the listener first; the waits for peers share one bound.
  void CloseAllConnections();
  // Sends the text, and one CR after it when it ends with LF.
  static void SendText(net::Socket socket, std::string_view text);

  // What bytes received on a connection did to its request header.
  enum class Collect { kIncomplete, kComplete, kTooLong };
  // Adds the bytes to the header collected so far in *buffer: a backspace
  // takes back the last byte; the line feed that follows CR LF CR completes
  // the header (which is then *buffer, ending in CR LF CR, without that line
  // feed); a header that would grow past kMaxRequestBytes is too long. Bytes
  // after the one that completed the header, or made it too long, are not
  // looked at.
  static Collect CollectRequestBytes(std::string* buffer, std::string_view bytes);

 private:
  struct Slot {
    net::Socket socket = net::kNoSocket;
    std::string request;  // the header collected so far
    int64_t deadline_ms = 0;
  };

  void AcceptConnection();
  // Takes received bytes; true when they completed the request.
  bool TakeBytes(int slot, std::string_view bytes, net::Socket* socket, std::string* request);
  void FreeSlot(int slot, int64_t drain_until_ms);
  void DrainAndClose(net::Socket socket, int64_t drain_until_ms);

  std::string document_root_;
  ServerTimings timings_;
  std::array<Slot, kSlots> slots_;
  std::string scratch_;  // receive and drain buffer
};

// Answers the request on the connection and closes it; returns 1.
int DispatchRequest(HttpServer& server, net::Socket socket, std::string_view request);

// The server loop on the given handshake, restart event and document root.
int RunWebServer(WorkerHandshake& handshake, ManualResetEvent& restart,
                 const std::string& document_root, const ServerTimings& timings);

}  // namespace doz

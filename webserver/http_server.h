// The web server's connections: the listener and up to 15 clients, and the
// loop of the server thread.
//
// DESIGN. One thread owns the listener, every connection and the
// HttpServer object (the web server thread, webserver/server_thread.cc,
// which makes it; every call is checked to come from there), and never
// waits for one peer: every socket is non-blocking and one poll covers
// them all. It hands nothing to other threads: the answers are built on
// it (webserver/dispatch.h), and what it shares (the listening address,
// the routes, the stores the handlers read) is under their own locks. A
// connection slot goes
//
//   reading  collecting its request header (at most 1,023 bytes)
//   writing  its answer (webserver/dispatch.h), built at once into the
//            slot's output queue: handlers' replies, each whole, or a
//            file's header followed by the file itself, read chunk by chunk
//            as the peer takes the bytes, and no more of it than the header
//            declared
//
// and when its answer is out, the connection half-closes and moves to the
// closing list, where the poll drains what the peer still sends until it
// closes or the drain time is up. So a peer that reads slowly gets its
// reply as it reads, alongside every other connection; a peer that takes
// nothing for 10 s is dropped; and a peer that never closes costs nothing
// but a place in the closing list.
//
// When all 15 slots are taken, a new connection takes the slot of the
// oldest connection whose request is still incomplete after 5 s (a browser
// sends its request at once), so a flood of partial requests cannot keep
// the operator out; when no slot is that old, the new connection is told
// "Too many connections on server, closing connection". A request not
// complete within 30 s is closed in any case.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"
#include "platform/event.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "webserver/access.h"
#include "webserver/listener_retry.h"
#include "webserver/reply.h"

namespace doz {

// The server's waits and limits; tests shorten them.
struct ServerTimings {
  // After a failure to open the listener, the wait before the next attempt:
  // retry_ms at first, doubled after each failure up to retry_longest_ms.
  int64_t retry_ms = 1000;
  int64_t retry_longest_ms = 60000;
  int64_t restart_delay_ms = 1000;     // the old port serves on this long after a port change
  // Longest wait of one poll, and so for a stop request to be seen: the
  // whole process ends within a few seconds of a stop.
  int poll_timeout_ms = 1000;
  int64_t request_timeout_ms = 30000;  // a request not complete by then is closed
  int64_t drain_ms = 1000;             // longest wait for a peer to close after its answer
  int64_t send_stall_ms = 10000;       // a peer that takes no byte for this long is dropped
  int64_t takeover_ms = 5000;          // an incomplete request this old yields a full table's slot
};

class HttpServer {
 public:
  // Connections take slots 1 to 15, the numbers the progress lines print
  // ("connection #3"); slots_[0] is never used.
  static constexpr int kSlots = 16;
  static constexpr size_t kMaxRequestBytes = 1023;
  static constexpr int kListenBacklog = 64;
  static constexpr size_t kMaxClosing = 64;  // beyond that the oldest closes at once
  // How long the listener rests after accept() ran out of descriptors or
  // memory (the connections already open are served meanwhile).
  static constexpr int64_t kAcceptPauseMs = 100;

  HttpServer(std::string document_root, const ServerTimings& timings);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  const std::string& document_root() const { return document_root_; }

  // Opens the listener on `port` and the address of the setting
  // console_address (every interface when empty); 0, or -1 with what failed
  // in *failure. It prints and logs nothing: the server loop tells a failure
  // once per cause (webserver/listener_retry.h).
  [[nodiscard]] int OpenListener(int port, ListenerFailure* failure = nullptr);
  // Takes a listening socket opened ahead (OpenListeningSocket) as its
  // listener; the one it had must be closed already.
  void AdoptListener(net::Socket s);
  // The address the listener is bound to ("0.0.0.0" for every IPv4
  // interface); empty while there is none.
  const std::string& bound_address() const { return bound_address_; }

  // One round: waits at most the poll time-out (less when a deadline comes
  // sooner) until some connection can go on, then accepts, reads, answers,
  // sends, drains and closes whatever can go on without waiting.
  void Poll(int64_t max_wait_ms = INT64_MAX);
  // Closes the listener and every connection at once.
  void CloseAllConnections();
  // Connections in the slots, and in the closing list.
  int ActiveConnections() const;
  size_t ClosingConnections() const { return closing_.size(); }

  // What bytes received on a connection did to its request header.
  enum class Collect { kIncomplete, kComplete, kTooLong };
  // Adds the bytes to the header collected so far in *buffer: a backspace
  // takes back the last byte; the line feed that follows CR LF CR completes
  // the header (which is then *buffer, ending in CR LF CR, without that line
  // feed); a header that would grow past kMaxRequestBytes is too long. Bytes
  // after the one that completed the header, or made it too long, are not
  // looked at.
  [[nodiscard]] static Collect CollectRequestBytes(std::string* buffer, std::string_view bytes);

 private:
  enum class State { kEmpty, kReading, kWriting };
  // The file of an answer, after the bytes before it.
  struct StreamedFile {
    FileBody body;
    int64_t start = 0;  // stream offset of the file's first byte
    int64_t left = 0;   // bytes of it not read yet
  };
  struct Slot {
    State state = State::kEmpty;
    net::Socket socket = net::kNoSocket;
    std::string peer;
    std::string request;       // reading: the header collected so far
    int64_t accepted_ms = 0;
    int64_t deadline_ms = 0;   // reading: request time-out; writing: stall limit
    std::string out;           // writing: bytes not yet sent start at out_pos
    size_t out_pos = 0;
    int64_t stream_sent = 0;   // bytes of the answer the socket has taken
    size_t head_size = 0;      // of the answer's first header
    std::unique_ptr<StreamedFile> file;
  };
  struct Closing {
    net::Socket socket = net::kNoSocket;
    int64_t deadline_ms = 0;
  };
  // What one poll waits for.
  enum class Kind { kListener, kSlot, kClosing };
  struct Watched {
    Kind kind;
    size_t index;
    net::Socket socket;
  };

  // The sockets to poll, and how long to wait: no longer than `max_wait_ms`,
  // the poll time-out and the nearest deadline.
  int64_t Watch(int64_t now, int64_t max_wait_ms, std::vector<net::PollItem>* items,
                std::vector<Watched>* watched) const;
  // Goes on with every watched socket the poll found ready.
  void Serve(const std::vector<net::PollItem>& items, const std::vector<Watched>& watched,
             int64_t now);
  void ExpireDeadlines(int64_t now);
  void AcceptPending();
  void Accept(net::Socket s, std::string peer, int64_t now);
  int TakeoverVictim(int64_t now) const;
  void Read(int i, int64_t now);
  // The request is complete: its answer goes into the output queue.
  void Respond(int i, int64_t now);
  void Write(int i, int64_t now);
  // The next chunk of the answer's file into the empty output queue; at its
  // end the file is closed and reported.
  void ReadFileChunk(Slot& slot);
  // The answer is out (or the connection is given up): half-close and drain.
  void StartClosing(int i, int64_t now);
  void StartClosingSocket(net::Socket s, int64_t now);
  // Closes at once with a reset: the peer failed or stalled.
  void Drop(int i, bool send_failed);
  void ResetSlot(int i);
  void DrainClosing(size_t k);

  const OwnerThread owner_{"the web server"};
  std::string document_root_;
  ServerTimings timings_;
  net::Socket listener_ = net::kNoSocket;
  std::string bound_address_;
  std::array<Slot, kSlots> slots_;
  std::vector<Closing> closing_;
  int64_t accept_paused_until_ms_ = 0;
  bool accept_failing_ = false;  // since the last accepted connection
  ConsoleGate gate_;
  std::string scratch_;  // receive buffer
};

// A non-blocking listening socket on `port` and `address` (every interface
// when empty): 0 and *out, or -1 with what failed in *failure (when given).
[[nodiscard]] int OpenListeningSocket(int port, const std::string& address, net::Socket* out,
                                      ListenerFailure* failure);

// The server loop on the given handshake, restart event and document root
// (webserver/server_thread.cc).
void RunWebServer(WorkerHandshake& handshake, ManualResetEvent& restart,
                  const std::string& document_root, const ServerTimings& timings);

// Gives every connection accepted during its lifetime the peer address
// `address` instead of its real one (tests only, where no other network
// can be made).
class ScopedPeerAddressForTesting {
 public:
  explicit ScopedPeerAddressForTesting(std::string address);
  ~ScopedPeerAddressForTesting();
  ScopedPeerAddressForTesting(const ScopedPeerAddressForTesting&) = delete;
  ScopedPeerAddressForTesting& operator=(const ScopedPeerAddressForTesting&) = delete;
};

}  // namespace doz

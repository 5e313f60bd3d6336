// A scripted raw HTTP server for tests, on a loopback port.
//
// It listens on 127.0.0.1, port chosen by the system, and serves accepted
// connections one at a time, in arrival order, on its own thread. For each
// connection it reads the request head (up to the blank line), records it,
// and answers with the next scripted RawReply (or the default reply when
// the script is empty): the reply's bytes exactly as given, optionally cut
// short, optionally followed by a silent stall, then it closes the
// connection. Since connections are served one at a time, a stalled reply
// holds back the next connection until the stall ends or its client hangs up. Nothing is parsed or added: status line, headers and body are
// whatever the test writes (HttpReply() builds the usual shape).
//
//   RawHttpServer server;
//   server.Push({HttpReply(200, "OK", "hello")});
//   ... client requests server.host() + "/path" ...
//   EXPECT_THAT(server.Requests()[0], HasSubstr("GET /path HTTP/1.1"));
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace doz::testing {

struct RawReply {
  // Sent as they are, after the request head has been read.
  std::string bytes;
  // When set (and smaller than bytes.size()), only this many bytes are sent.
  size_t cut_at = SIZE_MAX;
  // After sending, keep the connection open and silent this long (or until
  // the client hangs up or the server is destroyed) before closing it.
  int stall_ms = 0;
  // Before sending, stay silent this long (a server preparing its answer).
  int delay_ms = 0;
};

// "HTTP/1.1 <status> <reason>\r\n", Content-Length (unless
// with_length is false), the extra header lines (each without its line end),
// a blank line, then the body.
std::string HttpReply(int status, std::string_view reason, std::string_view body,
                      const std::vector<std::string>& extra_headers = {},
                      bool with_length = true);

class RawHttpServer {
 public:
  RawHttpServer();  // listening when it returns
  ~RawHttpServer();  // closes every connection and joins the thread
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the server text a client is given.
  std::string host() const;

  // Adds a reply for the next connection that has none yet.
  void Push(RawReply reply);
  // The reply for connections once the script is used up (default: a 404
  // with an empty body).
  void SetDefault(RawReply reply);

  // Raw request heads received so far (through the blank line), in order.
  std::vector<std::string> Requests() const;
  // Waits (at most timeout_ms) until `count` connections have been answered.
  bool WaitForAnswered(size_t count, int timeout_ms) const;

 private:
  void Run();
  void Serve(int fd);
  // Waits until fd is readable or the server stops; false on stop/timeout.
  bool WaitReadable(int fd, int timeout_ms) const;

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written on shutdown to wake the thread
  uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<RawReply> script_;        // guarded by mutex_
  RawReply default_reply_;             // guarded by mutex_
  std::vector<std::string> requests_;  // guarded by mutex_
  size_t answered_ = 0;                // guarded by mutex_
};

}  // namespace doz::testing

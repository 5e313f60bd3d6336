// A plain TCP client on a loopback port, for tests that play a browser (or
// a hostile peer) against a server of the program, and the socket
// addresses tests build by hand.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace doz::testing {

class LoopbackClient {
 public:
  // Connects to 127.0.0.1:port at once; see connected().
  explicit LoopbackClient(int port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return connected_; }
  // True when every byte went out.
  bool Send(std::string_view bytes);
  // Reads until the peer closes (then eof() is true) or `timeout_ms` passes.
  std::string ReadAll(int timeout_ms = 5000);
  // Reads until `bytes` came, the peer closes, or `timeout_ms` passes.
  std::string ReadSome(size_t bytes, int timeout_ms = 5000);
  bool eof() const { return eof_; }
  void Close();
  // Closes with a reset instead of an orderly close.
  void Abort();

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

// A loopback port nobody listens on at the moment.
int FreeLoopbackPort();

// The whole reply to "GET `target` HTTP/1.1" (Host: 127.0.0.1:port) on
// 127.0.0.1:port, read until the server closes; "" when nothing listens.
std::string LoopbackGet(int port, const std::string& target);

// The socket address of `address` (an IPv4 or IPv6 literal) and `port` in
// *addr; its length, or 0 when `address` is neither.
socklen_t SocketAddress(const std::string& address, int port, sockaddr_storage* addr);

}  // namespace doz::testing

// A plain TCP client on a loopback port, for tests that play a browser (or
// a hostile peer) against a server of the program.
#pragma once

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
  bool eof() const { return eof_; }
  void Close();

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
};

// A loopback port nobody listens on at the moment.
int FreeLoopbackPort();

}  // namespace doz::testing

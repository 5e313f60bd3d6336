/*
 * TCP client helpers for tests against a server on the loopback address: a blocking connected
 * socket with Nagle's algorithm off, sends that must go out whole, and reads bounded by a
 * deadline. ReadAll gathers bytes until the peer closes or the time runs out and records which in
 * eof_, while ReadSome also stops once it holds the byte count asked for. Abort closes with a
 * reset instead of an orderly shutdown. FreeLoopbackPort and SocketAddress help a test set up
 * ports and addresses.
 */
#include "tests/helpers/loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace doz::testing {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// The steady clock does not jump when the wall clock is changed, so deadlines stay sound.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

LoopbackClient::LoopbackClient(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

LoopbackClient::~LoopbackClient() { Close(); }

bool LoopbackClient::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE; a short
  // send counts as failure, with no retry.
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(bytes.size());
}

std::string LoopbackClient::ReadAll(int timeout_ms) {
  std::string text;
  eof_ = false;
  if (fd_ < 0) return text;
  std::vector<char> buf(65536);
  const int64_t until = NowMs() + timeout_ms;
  // The wait shrinks to the time left: with 1000 ms and 300 ms already spent, poll waits at most
  // 700 ms.
  for (int64_t left; (left = until - NowMs()) > 0;) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout (0) or a poll error ends the read with eof_ left false.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    // recv returns 0 when the peer has closed; an error is recorded the same way.
    if (n <= 0) {
      eof_ = true;
      break;
    }
    text.append(buf.data(), static_cast<size_t>(n));
  }
  return text;
}

std::string LoopbackClient::ReadSome(size_t bytes, int timeout_ms) {
  std::string text;
  if (fd_ < 0) return text;
  std::vector<char> buf(4096);
  const int64_t until = NowMs() + timeout_ms;
  for (int64_t left; text.size() < bytes && (left = until - NowMs()) > 0;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    // Never asks for more than is still missing: with 10 bytes wanted and 7 held, recv takes at
    // most 3.
    ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), bytes - text.size()), 0);
    if (n <= 0) break;
    text.append(buf.data(), static_cast<size_t>(n));
  }
  return text;
}

void LoopbackClient::Abort() {
  if (fd_ >= 0) {
    // Lingering on with a zero timeout makes close send a reset and drop unsent data.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  Close();
}

void LoopbackClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Binding to port 0 lets the kernel choose a free port; the socket is closed before returning, so
// the port is only known to be free at that moment.
int FreeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

std::string LoopbackGet(int port, const std::string& target) {
  LoopbackClient client(port);
  if (!client.connected()) return "";
  // The request carries no Connection header, so the reply is read until the server closes or the
  // read times out.
  client.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  return client.ReadAll();
}

// Returns the address length for IPv4 or IPv6 text, for example sizeof(sockaddr_in6) for "::1",
// and 0 when neither form parses.
socklen_t SocketAddress(const std::string& address, int port, sockaddr_storage* addr) {
  *addr = {};
  // Both pointers view the same zeroed storage, so the fields a family does not set stay zero.
  auto* v4 = reinterpret_cast<sockaddr_in*>(addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(addr);
  if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *v4;
  }
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof *v6;
  }
  return 0;
}

}  // namespace doz::testing

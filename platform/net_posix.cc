// The socket layer on POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/net.h"

namespace doz::net {

namespace {

// The address as a socket address of its family; false when it is none.
bool ToSockaddr(std::string_view address, int port, sockaddr_storage* out, socklen_t* len) {
  *out = sockaddr_storage{};
  // Copied so the brackets can be cut off and so inet_pton gets a NUL-terminated text.
  std::string text(address);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string::npos) return false;
  }
  if (text.empty()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (text.find('\0') != std::string::npos) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  // inet_pton takes no zone suffix, so "fe80::1%eth0" ends here with false.
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Text of an accepted or bound address; the buffer fits the longest IPv6 text, and any other
// family or a failed conversion gives the empty string.
std::string AddressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return text;
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return text;
  }
  return std::string();
}

// *out is kNoSocket on every failure; when SO_REUSEADDR cannot be set the new descriptor is closed
// before the errno is returned, so it does not leak.
int OpenStreamSocket(int family, Socket* out) {
  *out = kNoSocket;
  int s = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  int one = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int rc = errno;
    ::close(s);
    return rc;
  }
  *out = s;
  return 0;
}

}  // namespace

bool IsBindAddress(std::string_view address) {
  sockaddr_storage addr;
  socklen_t len = 0;
  return ToSockaddr(address, 1, &addr, &len);
}

int OpenTcpSocketFor(std::string_view address, Socket* out) {
  *out = kNoSocket;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ToSockaddr(address, 1, &addr, &len)) return EINVAL;
  return OpenStreamSocket(addr.ss_family, out);
}

int BindAddress(Socket s, std::string_view address, int port) {
  // Checked before the cast to uint16_t, which would turn 65536 into 0 and so bind a port the
  // system picks.
  if (port < 1 || port > 65535) return EINVAL;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ToSockaddr(address, port, &addr, &len)) return EINVAL;
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ? errno : 0;
}

int LocalAddress(Socket s, std::string* text) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return errno;
  *text = AddressText(addr);
  return 0;
}

int SetNonBlocking(Socket s) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

int Abort(Socket s) {
  // Without the linger the close is orderly instead of a reset: still a close.
  (void)SetLinger(s, true, 0);
  return Close(s);
}

int SendSome(Socket s, std::string_view bytes, size_t* sent) {
  *sent = 0;
  if (bytes.empty()) return 0;
  for (;;) {
    // MSG_DONTWAIT makes this one call non-blocking even on a blocking socket, and MSG_NOSIGNAL
    // turns a vanished peer into EPIPE instead of SIGPIPE.
    ssize_t w = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      *sent = static_cast<size_t>(w);
      return 0;
    }
    if (errno == EINTR) continue;
    // A full buffer is not an error here: it is reported as 0 bytes sent with result 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return errno;
  }
}

bool IsLoopbackAddress(std::string_view address) {
  if (address.starts_with("::ffff:")) address.remove_prefix(7);
  if (address == "::1") return true;
  std::string text(address);
  in_addr v4{};
  if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &v4) != 1) {
    return false;
  }
  return (ntohl(v4.s_addr) >> 24) == 127;
}

bool IsIpLiteral(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  std::string s(text);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &v6) == 1;
}

std::optional<std::array<uint8_t, 16>> AddressBytes(std::string_view address) {
  if (address.empty() || address.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(address);
  std::array<uint8_t, 16> bytes{};
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return bytes;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(bytes.data(), &v6, 16);
  return bytes;
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is passed, so the last byte stays NUL even when a long name is
  // cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

int OpenTcpSocket(Socket* out) { return OpenStreamSocket(AF_INET, out); }

int BindAnyInterface(Socket s, int port) {
  if (port < 1 || port > 65535) return EINVAL;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ? errno : 0;
}

int Listen(Socket s, int backlog) { return ::listen(s, backlog) != 0 ? errno : 0; }

int Accept(Socket listener, Socket* out, std::string* peer, bool non_blocking) {
  *out = kNoSocket;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int s;
  // accept4 gives the new socket close-on-exec, and non-blocking mode when asked, as it is
  // created; an interrupted wait is started again.
  const int flags = SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
  do {
    s = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, flags);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return errno;
  *peer = AddressText(addr);
  *out = s;
  return 0;
}

int SetLinger(Socket s, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = seconds;
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0 ? errno : 0;
}

int Recv(Socket s, void* buf, size_t n, size_t* got) {
  *got = 0;
  for (;;) {
    ssize_t r = ::recv(s, buf, n, 0);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return 0;
    }
    // An interrupted receive is retried; any other failure returns its errno with *got still 0.
    if (errno != EINTR) return errno;
  }
}

int Send(Socket s, std::string_view bytes, size_t* sent) {
  *sent = 0;
  // Partial sends continue from *sent, so on failure *sent says how much of the text went out; on
  // a non-blocking socket a full buffer ends the loop with EAGAIN.
  while (*sent < bytes.size()) {
    ssize_t w = ::send(s, bytes.data() + *sent, bytes.size() - *sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    *sent += static_cast<size_t>(w);
  }
  return 0;
}

int ShutdownSend(Socket s) { return ::shutdown(s, SHUT_WR) != 0 ? errno : 0; }

int Close(Socket s) { return ::close(s) != 0 ? errno : 0; }

int PollReadable(std::vector<PollItem>* items, int timeout_ms, int* ready) {
  *ready = 0;
  std::vector<pollfd> fds(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    fds[i].fd = (*items)[i].socket;
    fds[i].events = static_cast<short>(((*items)[i].want_read ? POLLIN : 0) |
                                       ((*items)[i].want_write ? POLLOUT : 0));
    (*items)[i].readable = false;
    (*items)[i].writable = false;
  }
  // A timeout of 0 returns at once and a negative one waits without limit; an interrupted wait
  // returns EINTR to the caller rather than being retried.
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0) return errno;
  // readable does not depend on want_read, so a hang-up or error shows on every item; writable is
  // set only where it was asked for, and *ready counts the sockets with any event.
  for (size_t i = 0; i < items->size(); ++i) {
    (*items)[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    (*items)[i].writable =
        (*items)[i].want_write && (fds[i].revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
  }
  *ready = n;
  return 0;
}

}  // namespace doz::net

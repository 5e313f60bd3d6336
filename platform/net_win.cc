// The socket layer on POSIX sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <algorithm>

#include "platform/net.h"
#include "platform/win_util.h"

namespace doz::net {

namespace {

using socklen_t = int;

// Winsock 2.2, started once for the process and never cleaned up (threads
// may still use sockets at exit).
bool WinsockReady() {
  // C++ runs this initializer once, on the first call, even when several threads make that call
  // together; a failed WSAStartup is remembered, so every later call also gets false.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Winsock reports failures through WSAGetLastError rather than errno; win::ErrnoOf turns that code
// into the errno-style value net.h promises.
int LastSocketErrno() { return win::ErrnoOf(static_cast<DWORD>(WSAGetLastError())); }

// The address as a socket address of its family; false when it is none.
bool ToSockaddr(std::string_view address, int port, sockaddr_storage* out, socklen_t* len) {
  *out = sockaddr_storage{};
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
  // inet_pton reads up to the first NUL, so a text with one inside is refused rather than read as
  // its prefix.
  if (text.find('\0') != std::string::npos) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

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

int OpenStreamSocket(int family, Socket* out) {
  *out = kNoSocket;
  // Every socket call needs WSAStartup to have succeeded; when it did not, ENETDOWN is returned
  // before any socket exists.
  if (!WinsockReady()) return ENETDOWN;
  // Not inherited by the processes the program starts; bound exclusively,
  // so no other program can take the port while it is held.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return LastSocketErrno();
  BOOL one = TRUE;
  // Exclusive use takes the place of SO_REUSEADDR here; if it cannot be set the socket is closed,
  // so *out stays kNoSocket and it does not leak.
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                 sizeof one) != 0) {
    const int rc = LastSocketErrno();
    closesocket(s);
    return rc;
  }
  *out = static_cast<Socket>(s);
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
  // The family parsed from the text decides the socket's: empty or IPv4 gives AF_INET, IPv6 gives
  // AF_INET6.
  if (!ToSockaddr(address, 1, &addr, &len)) return EINVAL;
  return OpenStreamSocket(addr.ss_family, out);
}

int BindAddress(Socket s, std::string_view address, int port) {
  // Checked first because the uint16_t cast in ToSockaddr would make 65536 into port 0.
  if (port < 1 || port > 65535) return EINVAL;
  sockaddr_storage addr;
  socklen_t len = 0;
  if (!ToSockaddr(address, port, &addr, &len)) return EINVAL;
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ? LastSocketErrno() : 0;
}

int LocalAddress(Socket s, std::string* text) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return LastSocketErrno();
  *text = AddressText(addr);
  return 0;
}

int SetNonBlocking(Socket s) {
  // A nonzero FIONBIO argument turns non-blocking mode on; the earlier mode is neither read nor
  // kept.
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) != 0 ? LastSocketErrno() : 0;
}

int Abort(Socket s) {
  // Without the linger the close is orderly instead of a reset: still a close.
  (void)SetLinger(s, true, 0);
  return Close(s);
}

int SendSome(Socket s, std::string_view bytes, size_t* sent) {
  *sent = 0;
  if (bytes.empty()) return 0;
  // The program's sockets that SendSome is used on are non-blocking.
  const int w = ::send(s, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)), 0);
  // send takes an int length, so at most INT_MAX bytes go in one call; the caller sends the rest
  // again from *sent.
  if (w >= 0) {
    *sent = static_cast<size_t>(w);
    return 0;
  }
  const int rc = LastSocketErrno();
  // When the error comes out as EAGAIN the buffer is full, and that is success with 0 bytes sent,
  // as the header describes.
  return rc == EAGAIN ? 0 : rc;
}

bool IsLoopbackAddress(std::string_view address) {
  // The "::ffff:" prefix is dropped so a v4-mapped peer is judged by its IPv4 part, and "::1" is
  // matched as the text inet_ntop produces.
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
  // gethostname is a Winsock call here, so it too needs the startup; without it the name is empty.
  if (!WinsockReady()) return std::string();
  char name[256] = {};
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
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ? LastSocketErrno() : 0;
}

int Listen(Socket s, int backlog) { return ::listen(s, backlog) != 0 ? LastSocketErrno() : 0; }

int Accept(Socket listener, Socket* out, std::string* peer, bool non_blocking) {
  *out = kNoSocket;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // Plain accept takes no flags, so blocking mode and inheritance are set on the new socket
  // afterwards.
  const SOCKET s = ::accept(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  if (s == INVALID_SOCKET) return LastSocketErrno();
  // An accepted socket takes the listener's blocking mode: set it as asked.
  u_long mode = non_blocking ? 1 : 0;
  if (ioctlsocket(s, FIONBIO, &mode) != 0) {
    const int rc = LastSocketErrno();
    closesocket(s);
    return rc;
  }
  // Clears inheritance so processes the program starts do not hold the connection open.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  *peer = AddressText(addr);
  *out = static_cast<Socket>(s);
  return 0;
}

int SetLinger(Socket s, bool on, int seconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = static_cast<u_short>(seconds);
  return ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0
             ? LastSocketErrno()
             : 0;
}

int Recv(Socket s, void* buf, size_t n, size_t* got) {
  *got = 0;
  // One call only, with the length capped at INT_MAX; fewer bytes than asked is normal, and 0
  // means the peer closed its side.
  const int r = ::recv(s, static_cast<char*>(buf), static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
  if (r < 0) return LastSocketErrno();
  *got = static_cast<size_t>(r);
  return 0;
}

int Send(Socket s, std::string_view bytes, size_t* sent) {
  *sent = 0;
  // Each call carries at most INT_MAX bytes and the loop continues from *sent, so a failure leaves
  // *sent at what went out.
  while (*sent < bytes.size()) {
    const int w = ::send(s, bytes.data() + *sent,
                         static_cast<int>(std::min<size_t>(bytes.size() - *sent, INT_MAX)), 0);
    if (w < 0) return LastSocketErrno();
    *sent += static_cast<size_t>(w);
  }
  return 0;
}

int ShutdownSend(Socket s) { return ::shutdown(s, SD_SEND) != 0 ? LastSocketErrno() : 0; }

int Close(Socket s) { return ::closesocket(s) != 0 ? LastSocketErrno() : 0; }

int PollReadable(std::vector<PollItem>* items, int timeout_ms, int* ready) {
  *ready = 0;
  std::vector<WSAPOLLFD> fds(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    fds[i].fd = static_cast<SOCKET>((*items)[i].socket);
    fds[i].events = static_cast<short>(((*items)[i].want_read ? POLLRDNORM : 0) |
                                       ((*items)[i].want_write ? POLLWRNORM : 0));
    (*items)[i].readable = false;
    (*items)[i].writable = false;
  }
  // With no sockets the wait is a plain sleep; a negative timeout becomes 0, so it returns at once
  // instead of waiting without limit.
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(std::max(timeout_ms, 0)));
    return 0;
  }
  // WSAPoll refuses POLLERR and POLLHUP among the events asked for; it
  // reports them all the same.
  int n = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (n < 0) return LastSocketErrno();
  // POLLNVAL also counts as readable, so a socket handle that is not valid shows up and its next
  // call reports the error; writable is set only where asked, and *ready counts the sockets with
  // any event.
  for (size_t i = 0; i < items->size(); ++i) {
    (*items)[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    (*items)[i].writable =
        (*items)[i].want_write && (fds[i].revents & (POLLWRNORM | POLLHUP | POLLERR)) != 0;
  }
  *ready = n;
  return 0;
}

// Windows keeps no owner on a socket that another user's program could be
// told by: the connection table names a process, and that process's user
// would be the owner, but not every system reports it (some give process 0).
int PeerSocketOwner(Socket, uint32_t*) { return ENOTSUP; }

}  // namespace doz::net

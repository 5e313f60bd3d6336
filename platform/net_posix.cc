// The socket layer on POSIX sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/net.h"

namespace doz::net {

int OpenTcpSocket(Socket* out) {
  *out = kNoSocket;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int BindAnyInterface(Socket s, int port) {
  if (port < 1 || port > 65535) return EINVAL;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ? errno : 0;
}

int Listen(Socket s, int backlog) { return ::listen(s, backlog) != 0 ? errno : 0; }

int Accept(Socket listener, Socket* out, std::string* peer) {
  *out = kNoSocket;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int s;
  do {
    s = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (s < 0 && errno == EINTR);
  if (s < 0) return errno;
  char text[INET_ADDRSTRLEN] = {};
  if (addr.sin_family == AF_INET && ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) {
    *peer = text;
  } else {
    peer->clear();
  }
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
    if (errno != EINTR) return errno;
  }
}

int Send(Socket s, std::string_view bytes, size_t* sent) {
  *sent = 0;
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
    fds[i].events = POLLIN;
    (*items)[i].readable = false;
  }
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n < 0) return errno;
  for (size_t i = 0; i < items->size(); ++i) {
    (*items)[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
  *ready = n;
  return 0;
}

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace doz::net

// The socket layer: a send to a connection the peer has reset fails with an
// error instead of raising SIGPIPE, and a busy port is reported.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/net.h"

namespace doz::net {
namespace {

class Listener {
 public:
  Listener() {
    EXPECT_EQ(0, OpenTcpSocket(&s_));
    // A free port: bind 0 on loopback through the system, then reuse the number.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(probe);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(0, BindAnyInterface(s_, port_));
    EXPECT_EQ(0, Listen(s_, 4));
  }
  ~Listener() { Close(s_); }
  Socket socket() const { return s_; }
  int port() const { return port_; }

 private:
  Socket s_ = kNoSocket;
  int port_ = 0;
};

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  return fd;
}

TEST(NetTest, SendingToAResetPeerFailsWithoutEndingTheProcess) {
  Listener listener;
  int client = ConnectLoopback(listener.port());
  Socket server = kNoSocket;
  std::string peer;
  ASSERT_EQ(0, Accept(listener.socket(), &server, &peer));
  EXPECT_EQ("127.0.0.1", peer);
  linger reset{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(client);
  // The first failing send reports the reset; later ones report EPIPE, which
  // would raise SIGPIPE if the layer let it.
  std::string chunk(4096, 'x');
  int errors = 0, last = 0;
  for (int i = 0; i < 200 && errors < 3; ++i) {
    size_t sent = 0;
    last = Send(server, chunk, &sent);
    if (last != 0) ++errors;
    if (last == 0) ::usleep(1000);
  }
  EXPECT_EQ(3, errors);
  EXPECT_EQ(EPIPE, last);
  Close(server);
}

TEST(NetTest, BindReportsBusyAndOutOfRangePorts) {
  Listener holder;
  Socket s = kNoSocket;
  ASSERT_EQ(0, OpenTcpSocket(&s));
  EXPECT_EQ(EADDRINUSE, BindAnyInterface(s, holder.port()));
  EXPECT_EQ(EINVAL, BindAnyInterface(s, 0));
  EXPECT_EQ(EINVAL, BindAnyInterface(s, 65536 + holder.port()));
  Close(s);
}

}  // namespace
}  // namespace doz::net

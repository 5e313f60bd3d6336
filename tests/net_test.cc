// The socket layer: a send to a connection the peer has reset fails with an
// error instead of raising SIGPIPE, a busy port is reported, and the owner
// of a loopback connection's other end is found.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/net.h"
#include "tests/helpers/loopback_client.h"

namespace doz::net {
namespace {

class Listener {
 public:
  Listener() {
    EXPECT_EQ(0, OpenTcpSocket(&s_));
    port_ = doz::testing::FreeLoopbackPort();
    EXPECT_EQ(0, BindAnyInterface(s_, port_));
    EXPECT_EQ(0, Listen(s_, 4));
  }
  ~Listener() { (void)Close(s_); }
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
  EXPECT_EQ(Close(server), 0);
}

TEST(NetTest, BindReportsBusyAndOutOfRangePorts) {
  Listener holder;
  Socket s = kNoSocket;
  ASSERT_EQ(0, OpenTcpSocket(&s));
  EXPECT_EQ(EADDRINUSE, BindAnyInterface(s, holder.port()));
  EXPECT_EQ(EINVAL, BindAnyInterface(s, 0));
  EXPECT_EQ(EINVAL, BindAnyInterface(s, 65536 + holder.port()));
  EXPECT_EQ(Close(s), 0);
}

// ---- The owner of the other end of a loopback connection ----

// A listening socket on `address` (IPv4 or IPv6; "::" takes IPv4 peers
// v4-mapped) at a port the system picks.
int ListenOn(const std::string& address, int* port) {
  sockaddr_storage addr{};
  socklen_t len = doz::testing::SocketAddress(address, 0, &addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int off = 0;
  if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
  EXPECT_EQ(0, ::listen(fd, 4));
  len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

// A child that connects to address:port as the given user (dropping to it
// unless it is root), keeps the connection until told, closes its socket,
// and exits when told again. Between fork and exit it makes only system
// calls.
class ConnectingChild {
 public:
  ConnectingChild(uid_t uid, gid_t gid, const std::string& address, int port) {
    sockaddr_storage addr{};
    const socklen_t len = doz::testing::SocketAddress(address, port, &addr);
    if (::pipe(to_parent_) != 0 || ::pipe(to_child_) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      _exit(2);
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) _exit(3);
    char c = 'c';
    if (::write(to_parent_[1], &c, 1) != 1 || ::read(to_child_[0], &c, 1) != 1) _exit(4);
    ::close(fd);
    c = 'x';
    if (::write(to_parent_[1], &c, 1) != 1 || ::read(to_child_[0], &c, 1) != 1) _exit(5);
    _exit(0);
  }
  ~ConnectingChild() {
    for (int fd : {to_parent_[0], to_parent_[1], to_child_[0], to_child_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The child's next step: it reports what it did ('c' connected, 'x' closed).
  char Step() {
    char c = 0;
    if (::read(to_parent_[0], &c, 1) != 1) return 0;
    return c;
  }
  void Go() {
    char c = 'g';
    EXPECT_EQ(1, ::write(to_child_[1], &c, 1));
  }

 private:
  int to_parent_[2] = {-1, -1}, to_child_[2] = {-1, -1};
  pid_t pid_ = -1;
};

// The kernel's socket diagnostics name the user whose socket is at the other
// end: nobody's socket is nobody's, root's is root's, on IPv4, IPv6 and
// from IPv4 to a dual-stack listener (v4-mapped). Once the peer's process has
// closed its socket, no owner is named (the kernel would say root).
TEST(PeerSocketOwnerTest, NamesTheUserOfTheSocketAtTheOtherEnd) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  const struct {
    const char* listen;
    const char* connect_to;
    const char* peer_starts;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", "::1"},
      {"::", "127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    for (uid_t uid : {uid_t{0}, nobody->pw_uid}) {
      SCOPED_TRACE(std::string(c.connect_to) + " to a listener on " + c.listen + " as uid " +
                   std::to_string(uid));
      int port = 0;
      const int listener = ListenOn(c.listen, &port);
      ConnectingChild child(uid, nobody->pw_gid, c.connect_to, port);
      Socket server = kNoSocket;
      std::string peer;
      ASSERT_EQ(0, Accept(listener, &server, &peer));
      EXPECT_EQ(0u, peer.rfind(c.peer_starts, 0)) << peer;
      ASSERT_EQ('c', child.Step());
      uint32_t owner = 12345;
      EXPECT_EQ(0, PeerSocketOwner(server, &owner));
      EXPECT_EQ(uid, owner);
      child.Go();
      ASSERT_EQ('x', child.Step());
      owner = 12345;
      EXPECT_EQ(ENOENT, PeerSocketOwner(server, &owner)) << "a closed socket names no owner";
      EXPECT_EQ(12345u, owner);
      child.Go();
      EXPECT_EQ(Close(server), 0);
      ::close(listener);
    }
  }
  // A socket without a peer has none to name.
  Socket alone = kNoSocket;
  ASSERT_EQ(0, OpenTcpSocket(&alone));
  uint32_t owner = 0;
  EXPECT_EQ(ENOTCONN, PeerSocketOwner(alone, &owner));
  EXPECT_EQ(Close(alone), 0);
}

}  // namespace
}  // namespace doz::net

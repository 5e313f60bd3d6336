// The Windows back end's sockets (Winsock 2.2): a listener held
// exclusively, non-blocking accepts and receives, WSAPoll, a loopback
// exchange both ways.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.h"

namespace doz::net {
namespace {

// A listener on 127.0.0.1 at a port of the system's choosing.
int Listener(Socket* s, int* port) {
  // The first port tried is 20000 plus the socket object's address mod 20000, and each retry adds
  // 97 while below 65000; for a remainder of 5 it tries 20005, 20102, and so on. Each try opens a
  // fresh socket and closes it when bind or listen fails.
  for (int p = 20000 + static_cast<int>(reinterpret_cast<uintptr_t>(s) % 20000); p < 65000;
       p += 97) {
    // A failure to open the socket ends the search with that code instead of trying the next port.
    if (int rc = OpenTcpSocketFor("127.0.0.1", s); rc != 0) return rc;
    if (BindAddress(*s, "127.0.0.1", p) == 0 && Listen(*s, 8) == 0) {
      *port = p;
      return 0;
    }
    (void)Close(*s);
  }
  // Every candidate port was taken.
  return EADDRINUSE;
}

int ConnectForTesting(Socket s, const char* address, int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  // The client socket is left blocking, so connect returns once the loopback handshake is done; a
  // failure gives the Winsock error code rather than an errno value.
  return ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : WSAGetLastError();
}

TEST(WindowsSocketsTest, ALoopbackExchangeBothWays) {
  Socket listener = kNoSocket;
  int port = 0;
  ASSERT_EQ(0, Listener(&listener, &port));
  ASSERT_EQ(0, SetNonBlocking(listener));
  Socket early = kNoSocket;
  std::string peer;
  // The listener is non-blocking, so accepting before any client connects reports EAGAIN rather
  // than waiting.
  EXPECT_EQ(EAGAIN, Accept(listener, &early, &peer, true)) << "nobody has connected yet";

  // A second socket cannot take the port while the first holds it.
  Socket second = kNoSocket;
  ASSERT_EQ(0, OpenTcpSocketFor("127.0.0.1", &second));
  EXPECT_NE(0, BindAddress(second, "127.0.0.1", port));
  EXPECT_EQ(0, Close(second));

  // A client: the program connects nowhere itself, so the test connects
  // the layer's socket with the system's call.
  Socket client = kNoSocket;
  ASSERT_EQ(0, OpenTcpSocketFor("127.0.0.1", &client));
  ASSERT_EQ(0, ConnectForTesting(client, "127.0.0.1", port));

  std::vector<PollItem> items(1);
  items[0].socket = listener;
  int ready = 0;
  // Waits at most 5000 ms; the pending connection makes the listener readable and counts in ready.
  ASSERT_EQ(0, PollReadable(&items, 5000, &ready));
  ASSERT_EQ(ready, 1);
  EXPECT_TRUE(items[0].readable);
  Socket server = kNoSocket;
  ASSERT_EQ(0, Accept(listener, &server, &peer, true));
  EXPECT_EQ(peer, "127.0.0.1");
  EXPECT_TRUE(IsLoopbackAddress(peer));

  size_t got = 0;
  char buf[64];
  // The accepted socket has nothing to read yet and answers EAGAIN instead of blocking.
  EXPECT_EQ(EAGAIN, Recv(server, buf, sizeof buf, &got));
  size_t sent = 0;
  ASSERT_EQ(0, Send(client, "GET / HTTP/1.0\r\n\r\n", &sent));
  items[0].socket = server;
  ASSERT_EQ(0, PollReadable(&items, 5000, &ready));
  ASSERT_EQ(0, Recv(server, buf, sizeof buf, &got));
  EXPECT_EQ(std::string(buf, got), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(0, SendSome(server, "HTTP/1.0 200 OK\r\n\r\n", &sent));
  // 19 is the whole length of the reply text, so SendSome sent all of it in one call.
  EXPECT_EQ(sent, 19u);
  // Shutting down the server's send side lets the client's Recv report a zero count, which ends
  // the loop below; 100 reads bound the loop if it never does.
  ASSERT_EQ(0, ShutdownSend(server));
  std::string answer;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(0, Recv(client, buf, sizeof buf, &got));
    if (got == 0) break;
    answer.append(buf, got);
  }
  EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n");
  std::string local;
  ASSERT_EQ(0, LocalAddress(server, &local));
  EXPECT_EQ(local, "127.0.0.1");
  EXPECT_EQ(0, Close(client));
  EXPECT_EQ(0, Abort(server));
  EXPECT_EQ(0, Close(listener));
}

TEST(WindowsSocketsTest, AddressesAsTheAccessRulesReadThem) {
  EXPECT_TRUE(IsBindAddress(""));
  EXPECT_TRUE(IsBindAddress("::1"));
  EXPECT_FALSE(IsBindAddress("localhost"));
  EXPECT_TRUE(IsIpLiteral("192.168.1.20"));
  EXPECT_TRUE(IsLoopbackAddress("::ffff:127.0.0.9"));
  // The IPv4-mapped IPv6 form and the plain IPv4 form give the same address bytes.
  EXPECT_EQ(AddressBytes("127.0.0.1"), AddressBytes("::ffff:127.0.0.1"));
  EXPECT_FALSE(HostName().empty());
  uint32_t uid = 0;
  // This back end answers ENOTSUP here, with no socket given at all.
  EXPECT_EQ(ENOTSUP, PeerSocketOwner(kNoSocket, &uid));
}

}  // namespace
}  // namespace doz::net

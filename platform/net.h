// Sockets: the small TCP layer under the local web server. Only this layer
// calls the socket interface; callers see handles and errno values (0 is
// success). Sending never raises SIGPIPE: a peer that has gone away makes
// Send fail with EPIPE or ECONNRESET instead of ending the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doz::net {

// The system's handle of a socket: a descriptor on Linux, a SOCKET (an
// unsigned handle) on Windows. Compared with kNoSocket, never computed with.
#ifdef _WIN32
using Socket = uintptr_t;
inline constexpr Socket kNoSocket = ~uintptr_t{0};
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

// A new IPv4 stream socket (close-on-exec, address reuse on so a restart can
// bind the port again while old connections linger in TIME_WAIT).
[[nodiscard]] int OpenTcpSocket(Socket* out);
// Binds to `port` on every local interface; EINVAL for a port outside 1-65535.
[[nodiscard]] int BindAnyInterface(Socket s, int port);

// A listening address: empty (every IPv4 interface), an IPv4 literal
// ("192.168.1.20") or an IPv6 literal ("::1", "[fe80::1%eth0]" is not
// taken). False for anything else, host names included.
bool IsBindAddress(std::string_view address);
// A stream socket of the address's family, opened as OpenTcpSocket does;
// EINVAL when IsBindAddress refuses the address.
[[nodiscard]] int OpenTcpSocketFor(std::string_view address, Socket* out);
// Binds to `port` on `address` (see IsBindAddress); EINVAL for a port
// outside 1-65535 or an address that is not one.
[[nodiscard]] int BindAddress(Socket s, std::string_view address, int port);
// The address the socket is bound to, as text: "0.0.0.0" for every IPv4
// interface, "::" for every IPv6 one.
[[nodiscard]] int LocalAddress(Socket s, std::string* text);

[[nodiscard]] int Listen(Socket s, int backlog);
// Puts the socket in non-blocking mode: Accept, Recv and SendSome then
// return EAGAIN instead of waiting.
[[nodiscard]] int SetNonBlocking(Socket s);
// Accepts one connection; *peer receives the peer's address as text
// ("127.0.0.1", "::1"). With `non_blocking` the new socket is
// non-blocking.
[[nodiscard]] int Accept(Socket listener, Socket* out, std::string* peer,
                         bool non_blocking = false);
// SO_LINGER with the given switch and time in seconds.
[[nodiscard]] int SetLinger(Socket s, bool on, int seconds);
// Closes the connection with a reset at once, dropping whatever is unsent.
[[nodiscard]] int Abort(Socket s);

// Receives up to n bytes; *got is 0 when the peer has closed its side.
[[nodiscard]] int Recv(Socket s, void* buf, size_t n, size_t* got);
// Sends all the bytes unless the connection fails; *sent is what went out.
[[nodiscard]] int Send(Socket s, std::string_view bytes, size_t* sent);
// One send that never waits: *sent is what the socket took, 0 when its
// buffer is full (result 0 all the same); an error only when the
// connection has failed.
[[nodiscard]] int SendSome(Socket s, std::string_view bytes, size_t* sent);
// Half-closes the sending side.
[[nodiscard]] int ShutdownSend(Socket s);
[[nodiscard]] int Close(Socket s);

struct PollItem {
  Socket socket = kNoSocket;
  bool readable = false;  // out: data, a pending connection, a hang-up or an error
  bool want_write = false;  // in: wait until the socket can take bytes
  bool writable = false;    // out: it can (or has failed)
  bool want_read = true;    // in: wait for data (hang-ups and errors are always seen)
};
// Waits up to timeout_ms (0: do not wait) until one of the sockets is
// readable or writable, as each wants; *ready is the number that are.
[[nodiscard]] int PollReadable(std::vector<PollItem>* items, int timeout_ms, int* ready);

// Address texts as Accept writes them.
// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses.
bool IsLoopbackAddress(std::string_view address);
// True when the text is an IPv4 literal in dotted form or an IPv6 literal.
bool IsIpLiteral(std::string_view text);
// This machine's host name (empty when it has none).
std::string HostName();
// The 16 bytes of an address text: an IPv6 literal as it is, an IPv4 one
// in its v4-mapped form (::ffff:a.b.c.d), so both spellings of an IPv4
// peer give the same bytes. Absent for anything else.
std::optional<std::array<uint8_t, 16>> AddressBytes(std::string_view address);

// The user id owning the socket at the other end of the TCP connection `s`,
// where that end is a socket of this machine (a loopback connection): the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG, SOCK_DIAG_BY_FAMILY) are
// asked for the socket whose source is the peer's address and port and
// whose destination is ours, as `ss -e` does. ENOENT when there is no such
// socket, or when its process has closed it (an orphaned or TIME_WAIT
// socket names no owner, the kernel reports 0 for it); another errno when
// the addresses or the kernel cannot be asked.
[[nodiscard]] int PeerSocketOwner(Socket s, uint32_t* uid);

}  // namespace doz::net

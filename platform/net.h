// Sockets: the small TCP layer under the local web server. Only this layer
// calls the socket interface; callers see handles and errno values (0 is
// success). Sending never raises SIGPIPE: a peer that has gone away makes
// Send fail with EPIPE or ECONNRESET instead of ending the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace doz::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// A new IPv4 stream socket (close-on-exec, address reuse on so a restart can
// bind the port again while old connections linger in TIME_WAIT).
int OpenTcpSocket(Socket* out);
// Binds to `port` on every local interface; EINVAL for a port outside 1-65535.
int BindAnyInterface(Socket s, int port);
int Listen(Socket s, int backlog);
// Accepts one connection; *peer receives the peer's address as text.
int Accept(Socket listener, Socket* out, std::string* peer);
// SO_LINGER with the given switch and time in seconds.
int SetLinger(Socket s, bool on, int seconds);

// Receives up to n bytes; *got is 0 when the peer has closed its side.
int Recv(Socket s, void* buf, size_t n, size_t* got);
// Sends all the bytes unless the connection fails; *sent is what went out.
int Send(Socket s, std::string_view bytes, size_t* sent);
// Half-closes the sending side.
int ShutdownSend(Socket s);
int Close(Socket s);

struct PollItem {
  Socket socket = kNoSocket;
  bool readable = false;  // out: data, a pending connection, a hang-up or an error
};
// Waits up to timeout_ms (0: do not wait) until one of the sockets is
// readable; *ready is the number that are.
int PollReadable(std::vector<PollItem>* items, int timeout_ms, int* ready);

// Milliseconds of a monotonic clock, for connection time-outs.
int64_t MonotonicMs();

}  // namespace doz::net

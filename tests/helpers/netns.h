// Two network namespaces joined by a veth pair, so a test can reach a
// server from an address that is not loopback without touching the
// machine's own network: the "server" namespace holds 198.18.7.1/24 (and
// its own loopback), the "peer" namespace 198.18.7.2/24. The names carry
// the process id and a counter, so parallel runs never meet; both
// namespaces are deleted when the object goes away, and namespaces left by
// runs that died are deleted when the next one starts. Making them needs
// root and the ip command; ok() says whether it worked. DOZ_TEST_NO_NETNS
// in the environment turns them off (to try a test's fallback).
//
//   NetnsPair ns;
//   std::thread server([&] { ns.EnterServer(); RunWebServer(...); });
//   int fd = ns.PeerSocket();  // connect it to NetnsPair::kServerAddress
#pragma once

#include <string>

namespace doz::testing {

class NetnsPair {
 public:
  static constexpr char kServerAddress[] = "198.18.7.1";
  static constexpr char kPeerAddress[] = "198.18.7.2";

  NetnsPair();
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  // Why the namespaces could not be made.
  const std::string& error() const { return error_; }

  // Moves the calling thread into the server namespace (sockets it opens
  // from then on live there). False when that fails.
  bool EnterServer() const;
  // A new TCP socket (IPv4) in the peer, or the server, namespace; -1 on
  // failure. The calling thread stays where it is.
  int PeerSocket() const;
  int ServerSideSocket() const;

  // Gives the server's, or the peer's, end of the pair one more address
  // ("10.199.0.1/16", "fd00:199::1/64"; IPv6 ones usable at once, without
  // duplicate address detection). False when that fails.
  bool AddServerAddress(const std::string& cidr);
  bool AddPeerAddress(const std::string& cidr);
  // A new TCP socket in the peer namespace bound to `address` (one added
  // with AddPeerAddress), of that address's family; -1 on failure.
  int PeerSocketFrom(const std::string& address) const;

 private:
  int SocketIn(const std::string& ns, const std::string& bind_to = "") const;
  bool Ip(const std::string& args);

  std::string server_ns_, peer_ns_, link_;
  bool ok_ = false;
  bool made_server_ = false, made_peer_ = false;
  std::string error_;
};

}  // namespace doz::testing

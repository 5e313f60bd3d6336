// Who owns the other end of a loopback connection: one exact look-up in the
// kernel's socket diagnostics (NETLINK_SOCK_DIAG).
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace doz::net {
namespace {

// The connection as the peer's socket sees it: the peer's address and port
// are its source, ours its destination. Addresses and ports in network order.
struct PeerView {
  uint8_t family = 0;
  std::array<uint32_t, 4> src{}, dst{};
  uint16_t sport = 0, dport = 0;
};

bool IsV4Mapped(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

bool ViewOf(const sockaddr_storage& ours, const sockaddr_storage& peer, PeerView* v) {
  if (ours.ss_family != peer.ss_family) return false;
  if (peer.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(ours);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    v->family = AF_INET;
    v->src[0] = p.sin_addr.s_addr;
    v->dst[0] = o.sin_addr.s_addr;
    v->sport = p.sin_port;
    v->dport = o.sin_port;
    return true;
  }
  if (peer.ss_family != AF_INET6) return false;
  const auto& o = reinterpret_cast<const sockaddr_in6&>(ours);
  const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
  v->sport = p.sin6_port;
  v->dport = o.sin6_port;
  if (IsV4Mapped(p.sin6_addr) && IsV4Mapped(o.sin6_addr)) {
    // An IPv4 client of a dual-stack listener: its socket is an IPv4 one.
    v->family = AF_INET;
    std::memcpy(&v->src[0], p.sin6_addr.s6_addr + 12, 4);
    std::memcpy(&v->dst[0], o.sin6_addr.s6_addr + 12, 4);
    return true;
  }
  v->family = AF_INET6;
  std::memcpy(v->src.data(), p.sin6_addr.s6_addr, 16);
  std::memcpy(v->dst.data(), o.sin6_addr.s6_addr, 16);
  return true;
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int PeerSocketOwner(Socket s, uint32_t* uid) {
  sockaddr_storage ours{}, peer{};
  socklen_t ours_len = sizeof ours, peer_len = sizeof peer;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0) return errno;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return errno;
  PeerView view;
  if (!ViewOf(ours, peer, &view)) return EAFNOSUPPORT;

  Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return errno;
  // The kernel answers while the request is sent; the time-out only guards
  // against a kernel that never does.
  timeval limit{1, 0};
  if (::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return errno;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = view.family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = view.sport;
  request.body.id.idiag_dport = view.dport;
  std::memcpy(request.body.id.idiag_src, view.src.data(), sizeof request.body.id.idiag_src);
  std::memcpy(request.body.id.idiag_dst, view.dst.data(), sizeof request.body.id.idiag_dst);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;

  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t got;
  do {
    got = ::recv(diag.get(), reply.data(), reply.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  size_t left = static_cast<size_t>(got);
  for (const auto* m = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(m, left);
       m = NLMSG_NEXT(m, left)) {
    if (m->nlmsg_seq != request.header.nlmsg_seq) continue;
    if (m->nlmsg_type == NLMSG_ERROR) {
      if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
      return e->error < 0 ? -e->error : ENOENT;
    }
    if (m->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return EPROTO;
    const auto* r = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
    if (r->id.idiag_sport != view.sport || r->id.idiag_dport != view.dport) return ENOENT;
    // A socket its process has closed (orphaned, or TIME_WAIT) has no
    // inode, and the kernel names root as its owner: that says nothing.
    if (r->idiag_inode == 0 || r->idiag_state == TCP_TIME_WAIT) return ENOENT;
    *uid = r->idiag_uid;
    return 0;
  }
  return ENOENT;
}

}  // namespace doz::net

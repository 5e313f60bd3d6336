/*
 * Builds and tears down the two namespaces by running the ip command through env().RunAndWait, one
 * argument list per call of Ip, which keeps the latest failure in error_. The constructor first
 * deletes namespaces left by dead processes, then adds both namespaces, remembering which ones it
 * made so the destructor deletes only those. It sets ok_ only when every link and address step
 * succeeded. Sockets are opened inside a namespace by a short-lived thread that joins it with
 * setns and hands the descriptor back, so the caller's thread never moves.
 */
#include "tests/helpers/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "tests/helpers/loopback_client.h"

namespace doz::testing {
namespace {

constexpr char kNetnsDir[] = "/var/run/netns/";
constexpr char kPrefix[] = "doztest-";

std::atomic<int> g_counter{0};

// Namespaces named "doztest-<pid>-..." whose process has gone.
void DeleteLeftovers() {
  std::vector<DirEntry> entries;
  if (env().ListDir(kNetnsDir, "*", &entries) != 0) return;
  for (const DirEntry& e : entries) {
    if (e.name.rfind(kPrefix, 0) != 0) continue;
    // Parses the pid right after the prefix; strtol stops at the '-' that follows it, so
    // "doztest-1234-0-s" gives 1234.
    long pid = std::strtol(e.name.c_str() + sizeof kPrefix - 1, nullptr, 10);
    // kill with signal 0 only checks that the process exists; ESRCH means it has gone, while
    // another error such as EPERM keeps the namespace. A pid that does not parse as positive is
    // deleted too.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::string out;
      int status = 0;
      // The outcome is ignored, so a leftover that cannot be deleted does not stop the new pair.
      env().RunAndWait({"ip", "netns", "del", e.name}, &out, &status);
    }
  }
}

bool JoinNamespace(const std::string& ns) {
  // Namespaces made by "ip netns add" are files under kNetnsDir, and setns takes a descriptor
  // opened on one.
  int fd = ::open((std::string(kNetnsDir) + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns moves only the calling thread, and the descriptor is no longer needed once it has
  // returned.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NetnsPair::Ip(const std::string& args) {
  std::vector<std::string> argv{"ip"};
  size_t start = 0;
  // Splits on single spaces with no quoting; two spaces in a row would give an empty argument, so
  // callers build args with single spaces.
  while (start < args.size()) {
    size_t space = args.find(' ', start);
    if (space == std::string::npos) space = args.size();
    argv.push_back(args.substr(start, space - start));
    start = space + 1;
  }
  std::string out;
  int status = -1;
  // When ip cannot be run at all, status stays -1, and the message shows that.
  if (env().RunAndWait(argv, &out, &status) != 0 || status != 0) {
    error_ = "ip " + args + " failed (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

NetnsPair::NetnsPair() {
  if (env().GetEnv("DOZ_TEST_NO_NETNS")) {
    error_ = "turned off by DOZ_TEST_NO_NETNS";
    return;
  }
  if (::geteuid() != 0) {
    error_ = "not running as root";
    return;
  }
  DeleteLeftovers();
  // The post-increment on the atomic gives each object in the process its own n, even when several
  // threads construct them at once.
  const int n = g_counter++;
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(n);
  server_ns_ = kPrefix + id + "-s";
  peer_ns_ = kPrefix + id + "-p";
  // Interface names have at most 15 characters.
  link_ = "dz" + std::to_string(::getpid() % 10000000) + "n" + std::to_string(n % 100);
  // link_ has at most 2 + 7 + 1 + 2 characters, 13 with the 's' or 'p' suffix; pid 1234567 and n 3
  // give "dz1234567n3s".
  const std::string& link = link_;
  // Each made_ flag is set as soon as its namespace exists, so a later failing step still lets the
  // destructor delete it.
  if (!(made_server_ = Ip("netns add " + server_ns_))) return;
  if (!(made_peer_ = Ip("netns add " + peer_ns_))) return;
  // The veth ends are created already inside their namespaces, named link_ plus 's' or 'p'; the &&
  // chain stops at the first failing step, whose message stays in error_.
  ok_ = Ip("link add " + link + "s netns " + server_ns_ + " type veth peer name " + link +
           "p netns " + peer_ns_) &&
        Ip("-n " + server_ns_ + " addr add " + kServerAddress + "/24 dev " + link + "s") &&
        Ip("-n " + peer_ns_ + " addr add " + kPeerAddress + "/24 dev " + link + "p") &&
        Ip("-n " + server_ns_ + " link set " + link + "s up") &&
        Ip("-n " + peer_ns_ + " link set " + link + "p up") &&
        Ip("-n " + server_ns_ + " link set lo up") && Ip("-n " + peer_ns_ + " link set lo up");
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace deletes the veth end inside it, and with it the pair.
  if (made_peer_) Ip("netns del " + peer_ns_);
  if (made_server_) Ip("netns del " + server_ns_);
}

bool NetnsPair::EnterServer() const { return ok_ && JoinNamespace(server_ns_); }

int NetnsPair::SocketIn(const std::string& ns, const std::string& bind_to) const {
  if (!ok_) return -1;
  int fd = -1;
  // A thread of its own joins the namespace, so the caller's stays as it is.
  std::thread([&] {
    if (!JoinNamespace(ns)) return;
    if (bind_to.empty()) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      return;
    }
    sockaddr_storage addr{};
    // Port 0 lets the kernel pick the local port at bind; text that is not an IP literal gives
    // length 0 and fd stays -1.
    const socklen_t len = SocketAddress(bind_to, 0, &addr);
    if (len == 0) return;
    fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

bool NetnsPair::AddServerAddress(const std::string& cidr) {
  // Any colon marks the address as IPv6, and only those get "nodad".
  const bool v6 = cidr.find(':') != std::string::npos;
  return ok_ && Ip("-n " + server_ns_ + " addr add " + cidr + " dev " + link_ + "s" +
                   (v6 ? " nodad" : ""));
}

bool NetnsPair::AddPeerAddress(const std::string& cidr) {
  const bool v6 = cidr.find(':') != std::string::npos;
  return ok_ && Ip("-n " + peer_ns_ + " addr add " + cidr + " dev " + link_ + "p" +
                   (v6 ? " nodad" : ""));
}

int NetnsPair::PeerSocketFrom(const std::string& address) const {
  return SocketIn(peer_ns_, address);
}

int NetnsPair::PeerSocket() const { return SocketIn(peer_ns_); }
int NetnsPair::ServerSideSocket() const { return SocketIn(server_ns_); }

}  // namespace doz::testing

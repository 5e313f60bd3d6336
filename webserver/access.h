// Who may use the console. The rules, checked before anything else of a
// request is looked at:
//
// - Host: a request whose Host header names neither an IP literal,
//   "localhost", this machine's host name nor a name of the setting
//   console_hosts is refused, so a web page whose own name has been pointed
//   at this machine (DNS rebinding) cannot use the console. A request
//   without Host (old tools) passes; one with two Host headers, or with
//   anything but ":port" after the name, is refused.
// - Other machines: requests from addresses that are not loopback need
//   HTTP Basic credentials whose password matches the crypt(3) hash of the
//   setting console_password (any user name). Without a password set, they
//   are refused (403, with a page that says how to set one); wrong or
//   missing credentials get 401 with WWW-Authenticate. After 5 wrong
//   passwords from one address (IPv4 and its v4-mapped IPv6 form are one
//   address, IPv6 counts per /64), that address gets one check per 10
//   seconds; after more than 20 wrong passwords in a minute from all other
//   machines together, every other machine does; sooner tries are refused
//   (429) without being checked.
// - This machine: loopback peers read pages, services and content files
//   freely. A request that changes something (a route's state rule says
//   so) or names a store file is answered only when the socket at the
//   other end belongs to root or to a member of the group named by the
//   setting console_group (asked of the kernel, platform/users.h; refused
//   when that cannot be found out), or when it carries the console
//   password; without a password set, the 403 page says how to set one and
//   how to use console_group. Wrong passwords count per local user, apart
//   from other machines. Requests the program itself sends (its own user
//   agent: a server address pointed at the console) never pass by owner.
// - Store files: accounts.xml, networks.xml and their backups are never
//   sent to other machines.
// - Probes: exactly the two paths "/healthz" and "/livez" (routes, never
//   files) answer every machine without a password, so monitoring can
//   probe the station. Without the password they tell the threads' and
//   accounts' states and reasons from a fixed list only: no serials, server
//   addresses, file names or server texts (Query::peer_reads_console);
//   credentials sent with one are checked as for any other request. The
//   Host rule still applies: a refused Host gets 421 on the routes
//   monitoring reads (/healthz, /livez, /metrics).
//
// A refused login (a wrong password, or a request that needs one while
// none is set) is a warning in the event log naming the peer, and counts
// in RefusedConsoleLogins().
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "webserver/reply.h"

namespace doz {

// True when the Host header may be answered (see above). The names of
// console_hosts are compared without case; a port after the name is
// ignored.
[[nodiscard]] bool HostAllowed(const std::optional<std::string>& host);

// True for "/healthz" and "/livez" (the whole path, with case).
bool IsOpenProbePath(std::string_view path);

// True for the names of the store files, the accounts' health
// (account_health.txt, which names servers and files as they do), their
// temporary files and the copies of stores that could not be read
// ("accounts.xml", "networks.bu.xml", "accounts.xml.tmp123",
// "accounts.xml.unreadable-20260102030405", ...).
bool IsStoreFileName(std::string_view file_name);

// The password of "Basic <base64 of user:password>"; none when the header
// is not that.
std::optional<std::string> BasicAuthPassword(std::string_view authorization);

// The key under which an address's wrong passwords count: an IPv4
// address as dotted text (also when it came v4-mapped), an IPv6 address by
// its /64 ("2001:db8:1:2::/64"); anything else as it is.
std::string PeerKey(std::string_view address);

// The decisions that need a password, and the failures counted per peer
// and for all other machines together. Owned by the server thread (no lock).
class ConsoleGate {
 public:
  enum class Verdict {
    kAllowed,
    kNoPassword,   // console_password is not set: 403
    kAskPassword,  // no or wrong credentials: 401
    kWaitPlease,   // too many wrong passwords: 429
  };
  static constexpr int kFreeFailures = 5;         // per peer, before it waits
  static constexpr int kFreeFailuresAll = 20;     // of all other machines in a minute
  static constexpr int64_t kAllWindowMs = 60000;
  static constexpr int64_t kWaitMs = 10000;

  // A request from another machine at `peer` (its address text).
  // `authorization` is the Authorization header's value, if any; `now_ms`
  // a monotonic clock.
  [[nodiscard]] Verdict Check(const std::string& peer, const std::optional<std::string>& authorization,
                int64_t now_ms);
  // A request from this machine (at `peer`, a loopback address) that needs
  // the password because its process is neither root's nor in
  // console_group; `uid` is the process's user, when known. Its wrong
  // passwords count per user, and never towards the wait of other machines.
  [[nodiscard]] Verdict CheckLocal(const std::string& peer, std::optional<uint32_t> uid,
                     const std::optional<std::string>& authorization, int64_t now_ms);
  // Seconds a waiting peer still has to wait (at least 1).
  int64_t WaitSeconds(const std::string& peer, int64_t now_ms) const;
  int64_t LocalWaitSeconds(std::optional<uint32_t> uid, int64_t now_ms) const;

 private:
  struct Failures {
    int count = 0;
    int64_t last_ms = 0;
  };
  static constexpr size_t kMaxAddresses = 256;
  static constexpr size_t kMaxVerified = 8;
  static constexpr int64_t kForgetMs = 15 * 60 * 1000;
  static constexpr int64_t kMissingLogMs = 60000;

  Verdict CheckKey(const std::string& key, bool remote, const std::string& shown,
                   const std::optional<std::string>& authorization, int64_t now_ms);
  int64_t WaitMs(const std::string& key, bool remote, int64_t now_ms) const;
  // Whether the refusal of `key` for want of a password is logged now (at
  // most once a minute per key).
  bool LogMissingNow(const std::string& key, int64_t now_ms);
  void Forget(int64_t now_ms);

  std::map<std::string, Failures> failures_;
  // When the last wrong passwords of other machines came (at most
  // kFreeFailuresAll + 1, oldest first).
  std::deque<int64_t> remote_failures_;
  std::map<std::string, int64_t> missing_logged_;
  // Authorization values already verified against verified_hash_, so a
  // browser's many requests cost one slow hash, not one each.
  std::string verified_hash_;
  std::vector<std::string> verified_;
};

// Whether the process at the other end of the loopback connection `s` may
// change the console without a password: its socket belongs to root or to
// a member of the group console_group names, and the request is not one
// the program itself sent (`user_agent`). *uid receives the owner when it
// could be found.
[[nodiscard]] bool LocalPeerTrusted(net::Socket s, const std::optional<std::string>& user_agent,
                      std::optional<uint32_t>* uid);

// Refused logins since the program started (for /metrics).
int64_t RefusedConsoleLogins();

// The same count with the last refusal's peer (as the log line names it:
// "10.0.0.5", or "127.0.0.1 (user 1000)" for a local user) and time, for
// the status page; no peer and time 0 before the first.
struct RefusedLogins {
  int64_t count = 0;
  std::string last_peer;
  int64_t last_time = 0;
};
RefusedLogins RefusedConsoleLoginFacts();

// The replies of the refusals: 403 (no password is set), 401 (with
// WWW-Authenticate) and 429 (with Retry-After). The 403 page of a local peer
// also says how to use console_group.
Reply NoPasswordReply();
Reply LocalNoPasswordReply();
Reply AskPasswordReply();
Reply WaitReply(int64_t seconds);

}  // namespace doz

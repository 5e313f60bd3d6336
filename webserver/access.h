// Who may use the console. Three rules, checked before anything else of a
// request is looked at:
//
// - Host: a request whose Host header names neither an IP literal,
//   "localhost", this machine's host name nor a name of the setting
//   console_hosts is refused, so a web page whose own name has been pointed
//   at this machine (DNS rebinding) cannot use the console. A request
//   without Host (old tools) passes.
// - Peer: requests from loopback addresses are answered as they are.
//   Requests from any other address need HTTP Basic credentials whose
//   password matches the crypt(3) hash of the setting console_password
//   (any user name). Without a password set, other machines are refused
//   (403, with a page that says how to set one); wrong or missing
//   credentials get 401 with WWW-Authenticate. After 5 wrong passwords from
//   one address, that address gets one check per 10 seconds; sooner tries
//   are refused (429) without being checked.
// - Store files: accounts.xml, networks.xml and their backups are never
//   sent to other machines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doz {

// True when the Host header may be answered (see above). The names of
// console_hosts are compared without case; a port after the name is
// ignored.
bool HostAllowed(const std::optional<std::string>& host);

// True for the names of the store files and their temporary files
// ("accounts.xml", "networks.bu.xml", "accounts.xml.tmp123", ...).
bool IsStoreFileName(std::string_view file_name);

// The password of "Basic <base64 of user:password>"; none when the header
// is not that.
std::optional<std::string> BasicAuthPassword(std::string_view authorization);

// The decision for one request from another machine, and the failures
// counted per address. Owned by the server thread (no lock).
class ConsoleGate {
 public:
  enum class Verdict {
    kAllowed,
    kNoPassword,   // console_password is not set: 403
    kAskPassword,  // no or wrong credentials: 401
    kWaitPlease,   // too many wrong passwords from this address: 429
  };
  static constexpr int kFreeFailures = 5;
  static constexpr int64_t kWaitMs = 10000;

  // `authorization` is the Authorization header's value, if any; `now_ms`
  // a monotonic clock.
  Verdict Check(const std::string& peer, const std::optional<std::string>& authorization,
                int64_t now_ms);
  // Seconds a waiting address still has to wait (at least 1).
  int64_t WaitSeconds(const std::string& peer, int64_t now_ms) const;

 private:
  struct Failures {
    int count = 0;
    int64_t last_ms = 0;
  };
  static constexpr size_t kMaxAddresses = 256;
  static constexpr size_t kMaxVerified = 8;
  static constexpr int64_t kForgetMs = 15 * 60 * 1000;

  void Forget(int64_t now_ms);

  std::map<std::string, Failures> failures_;
  // Authorization values already verified against verified_hash_, so a
  // browser's many requests cost one slow hash, not one each.
  std::string verified_hash_;
  std::vector<std::string> verified_;
};

// The complete replies (header and page) of the three refusals.
std::string NoPasswordReply();
std::string AskPasswordReply();
std::string WaitReply(int64_t seconds);

}  // namespace doz

/*
 * Decides who may use the station console over HTTP. HostAllowed accepts a Host header only when
 * it names an IP literal, the machine itself or an entry of the console_hosts setting.
 * LocalPeerTrusted judges a local socket by its owner's uid and the console_group setting.
 * ConsoleGate checks Basic credentials against the console_password hash, remembers accepted
 * Authorization headers, and counts wrong passwords per remote peer key or per local uid, so that
 * repeated failures earn a wait. Each refused login updates a process-wide counter and the last
 * refused peer for the status page, and the Reply builders give the matching refusal pages.
 */
#include "webserver/access.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "base/text.h"
#include "eventlog/eventlog.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/password.h"
#include "platform/users.h"
#include "settings/settings.h"
#include "store/store.h"

namespace doz {
namespace {

// Total of refused logins. It is changed only under LastRefusal's mutex, but it is atomic so that
// RefusedConsoleLogins can read it without the lock.
std::atomic<int64_t> g_refused_logins{0};

// The last refused login, for the status page.
struct LastRefusal {
  Mutex mu;
  std::string peer GUARDED_BY(mu);
  int64_t time GUARDED_BY(mu) = 0;
};

LastRefusal& LastRefused() {
  static LastRefusal last;
  return last;
}

void NoteRefusedLogin(const std::string& shown) {
  LastRefusal& last = LastRefused();
  // The clock is read before locking, so the lock covers only the count, peer and time, which
  // RefusedConsoleLoginFacts then reads as one consistent set.
  const int64_t now = env().NowSeconds();
  MutexLock lock(last.mu);
  ++g_refused_logins;
  last.peer = shown;
  last.time = now;
}

// The start of the program's own requests to content servers (its user
// agent): a server address pointed at the console must not make the
// program change its own settings.
constexpr std::string_view kOwnUserAgent = "DozURAV/";

// The key under which a local user's wrong passwords count.
std::string LocalKey(std::optional<uint32_t> uid) {
  // Local failures count per uid, e.g. "local user 1000"; every local peer whose owner is unknown
  // shares one key.
  return uid ? StrFormat("local user %u", *uid) : std::string("local user unknown");
}

bool IsPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name without its port and one trailing dot, in lower case; empty when
// the text is no name, or when anything but ":port" follows it.
std::string NameOf(std::string_view host) {
  // Worked cases: "Example.COM.:8080" gives "example.com" and "[::1]:80" gives "[::1]", while
  // "host:abc", an unbracketed "::1" and "[::1" without its closing bracket all give empty text.
  host = Trim(host);
  std::string_view name = host, after;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string();
    name = host.substr(0, close + 1);
    after = host.substr(close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    after = host.substr(colon);
  }
  if (!after.empty() && !(after.front() == ':' && IsPort(after.substr(1)))) return std::string();
  if (!name.starts_with('[') && name.ends_with('.')) name.remove_suffix(1);
  return AsciiLower(name);
}

bool IsLiteral(const std::string& name) {
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    std::string inner = name.substr(1, name.size() - 2);
    return inner.find(':') != std::string::npos && net::IsIpLiteral(inner);
  }
  // Dotted IPv4 only: inet_pton takes nothing else, so "0x7f.1" or
  // "2130706433" are names here (browsers never send them as Host).
  return name.find(':') == std::string::npos && net::IsIpLiteral(name);
}

// Besides "localhost", the machine's host name, reduced as NameOf reduces a Host header, matches
// in full or by its first label: for "station.example.org", "station" matches too.
bool IsOwnName(const std::string& name) {
  if (name == "localhost") return true;
  std::string own = NameOf(net::HostName());
  if (own.empty()) return false;
  if (name == own) return true;
  size_t dot = own.find('.');
  return dot != std::string::npos && name == own.substr(0, dot);
}

// console_hosts is read afresh on each call and split at commas. Each entry goes through NameOf,
// so "Console.Example:8080" matches "console.example", and empty or malformed entries match
// nothing.
bool IsListedName(const std::string& name) {
  const std::string listed =
      Settings().ReadText("console_hosts", kMaxConsoleSettingChars);
  std::string_view rest = listed;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string entry = NameOf(rest.substr(0, comma));
    if (!entry.empty() && entry == name) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Any number of trailing '=' are dropped first. Each further character adds six bits, and a byte
// is emitted whenever eight are ready, so "YTpi" gives 'a', ':' and 'b'. Leftover bits under eight
// are dropped, and any character outside the alphabet, including an inner '=' or a space, fails
// the whole decode.
std::optional<std::string> Base64Decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<char>((bits >> have) & 0xff));
    }
  }
  return out;
}

Reply RefusalReply(HttpStatus status, std::string extra_lines, std::string page) {
  return {status, "text/html", std::move(extra_lines), std::move(page)};
}

}  // namespace

// A request without a Host header passes; one whose Host NameOf cannot reduce to a name is
// refused.
bool HostAllowed(const std::optional<std::string>& host) {
  if (!host) return true;
  const std::string name = NameOf(*host);
  if (name.empty()) return false;
  return IsLiteral(name) || IsOwnName(name) || IsListedName(name);
}

bool IsOpenProbePath(std::string_view path) { return path == "/healthz" || path == "/livez"; }

// Matches a store file exactly, or followed by ".tmp" or kUnreadableSuffix, so "accounts.xml.tmp1"
// matches but "accounts.xmlx" does not.
bool IsStoreFileName(std::string_view file_name) {
  // The accounts' health names servers and files as the stores do.
  for (std::string_view store : {"accounts.xml", "accounts.bu.xml", "networks.xml",
                                 "networks.bu.xml", "account_health.txt"}) {
    if (file_name == store) return true;
    // Its temporaries, and the copies of one that could not be read.
    if (file_name.starts_with(store) &&
        (file_name.substr(store.size()).starts_with(".tmp") ||
         file_name.substr(store.size()).starts_with(kUnreadableSuffix))) {
      return true;
    }
  }
  return false;
}

// The scheme is matched without regard to case and must be followed by a space. The user name
// before the first colon is ignored and the password keeps any later colons, so "Basic YTpi" gives
// "b". Bad Base64 or no colon gives nullopt.
std::optional<std::string> BasicAuthPassword(std::string_view authorization) {
  authorization = Trim(authorization);
  if (authorization.size() < 6 || AsciiLower(authorization.substr(0, 6)) != "basic ") {
    return std::nullopt;
  }
  std::optional<std::string> decoded = Base64Decode(Trim(authorization.substr(6)));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return decoded->substr(colon + 1);
}

// Unparseable text is its own key. An address whose first twelve bytes are the IPv4-mapped prefix
// becomes its dotted quad; any other address becomes its first 64 bits, so "2001:db8:0:1::5" and
// "2001:db8:0:1::9" share the key "2001:db8:0:1::/64" and one failure count.
std::string PeerKey(std::string_view address) {
  std::optional<std::array<uint8_t, 16>> bytes = net::AddressBytes(address);
  if (!bytes) return std::string(address);
  const std::array<uint8_t, 16>& b = *bytes;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), b.begin())) {
    return StrFormat("%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
  }
  return StrFormat("%x:%x:%x:%x::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5],
                   (b[6] << 8) | b[7]);
}

// Drops entries whose last failure is older than kForgetMs, then evicts the least recently failing
// key until fewer than kMaxAddresses remain, leaving room for the key CheckKey is about to add.
void ConsoleGate::Forget(int64_t now_ms) {
  std::erase_if(failures_, [now_ms](const auto& entry) {
    return now_ms - entry.second.last_ms > kForgetMs;
  });
  while (failures_.size() >= kMaxAddresses) {
    auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a,
                                                                          const auto& b) {
      return a.second.last_ms < b.second.last_ms;
    });
    failures_.erase(oldest);
  }
}

// Returns true at most once per kMissingLogMs for each key, so a peer that keeps asking while no
// password is set logs one warning per period; when the table is full, its first entry makes room.
bool ConsoleGate::LogMissingNow(const std::string& key, int64_t now_ms) {
  std::erase_if(missing_logged_,
                [now_ms](const auto& entry) { return now_ms - entry.second >= kMissingLogMs; });
  if (missing_logged_.contains(key)) return false;
  if (missing_logged_.size() >= kMaxAddresses) missing_logged_.erase(missing_logged_.begin());
  missing_logged_[key] = now_ms;
  return true;
}

// A key with at least kFreeFailures failures waits until kWaitMs after its last one; a zero or
// negative result means no wait.
int64_t ConsoleGate::WaitMs(const std::string& key, bool remote, int64_t now_ms) const {
  int64_t left = 0;
  auto found = failures_.find(key);
  if (found != failures_.end() && found->second.count >= kFreeFailures) {
    left = found->second.last_ms + kWaitMs - now_ms;
  }
  // More than kFreeFailuresAll wrong passwords of other machines within a
  // minute: every other machine waits after the last one.
  if (remote && remote_failures_.size() > static_cast<size_t>(kFreeFailuresAll) &&
      now_ms - remote_failures_.front() < kAllWindowMs) {
    // CheckKey trims remote_failures_ to at most kFreeFailuresAll + 1 times, so the size test
    // means the list is full. If its oldest time is within kAllWindowMs, every remote key waits
    // until kWaitMs after the newest; local keys are never held by this.
    left = std::max(left, remote_failures_.back() + kWaitMs - now_ms);
  }
  return left;
}

// The order matters. An unset password refuses before credentials are looked at, and missing
// credentials only ask for them. A remembered Authorization header passes even during a wait. A
// wait refuses without checking the password. Only after all that is the password checked, with a
// failure counted.
ConsoleGate::Verdict ConsoleGate::CheckKey(const std::string& key, bool remote,
                                           const std::string& shown,
                                           const std::optional<std::string>& authorization,
                                           int64_t now_ms) {
  const std::string hash =
      Settings().ReadText("console_password", kMaxConsoleSettingChars);
  if (hash.empty()) {
    NoteRefusedLogin(shown);
    // The refusal always counts, but the warning is logged at most once per period for this key.
    if (LogMissingNow(key, now_ms)) {
      AppendToLogFormatted(kLogWarning,
                           "Console request from %s refused: it needs the console password, "
                           "and none is set.",
                           shown.c_str());
    }
    return Verdict::kNoPassword;
  }
  // No credentials yet: the browser is asked for them, nothing was tried.
  if (!authorization) return Verdict::kAskPassword;
  // A changed hash empties the remembered headers, so a new console password makes every browser
  // log in again.
  if (hash != verified_hash_) {
    verified_hash_ = hash;
    verified_.clear();
  }
  if (std::find(verified_.begin(), verified_.end(), *authorization) != verified_.end()) {
    failures_.erase(key);
    return Verdict::kAllowed;
  }
  // While a wait lasts, no password is checked and no failure is counted.
  if (WaitMs(key, remote, now_ms) > 0) return Verdict::kWaitPlease;
  std::optional<std::string> password = BasicAuthPassword(*authorization);
  if (password && PasswordMatches(*password, hash)) {
    failures_.erase(key);
    if (verified_.size() >= kMaxVerified) verified_.erase(verified_.begin());
    verified_.push_back(*authorization);
    return Verdict::kAllowed;
  }
  Forget(now_ms);
  Failures& f = failures_[key];
  ++f.count;
  f.last_ms = now_ms;
  if (remote) {
    remote_failures_.push_back(now_ms);
    while (remote_failures_.size() > static_cast<size_t>(kFreeFailuresAll) + 1) {
      remote_failures_.pop_front();
    }
  }
  NoteRefusedLogin(shown);
  AppendToLogFormatted(kLogWarning, "Console request from %s refused: %s.", shown.c_str(),
                       password ? "wrong password" : "credentials without a password");
  return Verdict::kAskPassword;
}

ConsoleGate::Verdict ConsoleGate::Check(const std::string& peer,
                                        const std::optional<std::string>& authorization,
                                        int64_t now_ms) {
  // Remote peers count under PeerKey and take part in the all-machines wait, while the raw address
  // is what the log and the status page show.
  return CheckKey(PeerKey(peer), true, peer, authorization, now_ms);
}

ConsoleGate::Verdict ConsoleGate::CheckLocal(const std::string& peer, std::optional<uint32_t> uid,
                                             const std::optional<std::string>& authorization,
                                             int64_t now_ms) {
  const std::string shown =
      uid ? StrFormat("%s (user %u)", peer.c_str(), *uid) : peer + " (user unknown)";
  return CheckKey(LocalKey(uid), false, shown, authorization, now_ms);
}

int64_t ConsoleGate::WaitSeconds(const std::string& peer, int64_t now_ms) const {
  // Rounds the wait up to whole seconds and never gives less than 1: 1500 ms gives 2, and no wait
  // at all still gives 1.
  return std::max<int64_t>(1, (WaitMs(PeerKey(peer), true, now_ms) + 999) / 1000);
}

int64_t ConsoleGate::LocalWaitSeconds(std::optional<uint32_t> uid, int64_t now_ms) const {
  return std::max<int64_t>(1, (WaitMs(LocalKey(uid), false, now_ms) + 999) / 1000);
}

bool LocalPeerTrusted(net::Socket s, const std::optional<std::string>& user_agent,
                      std::optional<uint32_t>* uid) {
  uid->reset();
  uint32_t owner = 0;
  if (users().PeerOwner(s, &owner) != 0) return false;
  *uid = owner;
  // Even root's socket is refused when the request carries the program's own user agent; uid is
  // still set for the caller.
  if (user_agent && Trim(*user_agent).starts_with(kOwnUserAgent)) return false;
  // uid 0 passes. Any other owner needs membership of the group named by console_group, and an
  // empty setting or an unknown group refuses everyone else.
  if (owner == 0) return true;
  const std::string group(Trim(Settings().ReadText("console_group", kMaxConsoleSettingChars)));
  uint32_t gid = 0;
  if (group.empty() || users().GroupId(group, &gid) != 0) return false;
  std::vector<uint32_t> groups;
  if (users().GroupsOf(owner, &groups) != 0) return false;
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

int64_t RefusedConsoleLogins() { return g_refused_logins.load(); }

RefusedLogins RefusedConsoleLoginFacts() {
  LastRefusal& last = LastRefused();
  MutexLock lock(last.mu);
  return {g_refused_logins.load(), last.peer, last.time};
}

Reply NoPasswordReply() {
  return RefusalReply(
      HttpStatus::kForbidden, "",
      "<HTML>\n<HEAD><TITLE>Console closed to the network</TITLE></HEAD>\n<BODY>\n"
      "<H1>This console answers other machines only with a password.</H1>\n"
      "<P>No console password is set. To set one, run <CODE>dozurav -password</CODE> as root on "
      "the station and type the new password; then open this page again and log in with it "
      "(any user name).</P>\n"
      "<P>On the station itself the console can be read at "
      "<CODE>http://127.0.0.1:&lt;port&gt;/</CODE>.</P>\n</BODY>\n</HTML>\n");
}

Reply LocalNoPasswordReply() {
  return RefusalReply(
      HttpStatus::kForbidden, "",
      "<HTML>\n<HEAD><TITLE>Changes need a password</TITLE></HEAD>\n<BODY>\n"
      "<H1>Only root, the console group or the console password may change this.</H1>\n"
      "<P>Anyone on the station may read the console, but changes (settings, accounts, content "
      "folders, downloads, the log) and the store files are for root's programs, for members "
      "of the group named by the setting <CODE>console_group</CODE>, and for those who give "
      "the console password.</P>\n"
      "<P>No console password is set. Either set one: run <CODE>dozurav -password</CODE> as "
      "root and type the new password, then try again and log in with it (any user name); or "
      "let a group in: add <CODE>console_group=&lt;group&gt;</CODE> to <CODE>VELK.INI</CODE> "
      "(for example the group of the station's desktop user).</P>\n</BODY>\n</HTML>\n");
}

Reply AskPasswordReply() {
  return RefusalReply(
      HttpStatus::kUnauthorized,
      "WWW-Authenticate: Basic realm=\"Station console\", charset=\"UTF-8\"\n",
      "<HTML>\n<HEAD><TITLE>Password needed</TITLE></HEAD>\n<BODY>\n"
      "<H1>This console needs its password.</H1>\n"
      "<P>Log in with the console password (any user name). It is set on the station with "
      "<CODE>dozurav -password</CODE>.</P>\n</BODY>\n</HTML>\n");
}

Reply WaitReply(int64_t seconds) {
  return RefusalReply(
      HttpStatus::kTooManyRequests,
      StrFormat("Retry-After: %lld\n", static_cast<long long>(seconds)),
      StrFormat("<HTML>\n<HEAD><TITLE>Too many wrong passwords</TITLE></HEAD>\n<BODY>\n"
                "<H1>Too many wrong passwords.</H1>\n"
                "<P>Try again in %lld seconds.</P>\n</BODY>\n</HTML>\n",
                static_cast<long long>(seconds)));
}

}  // namespace doz

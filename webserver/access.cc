#include "webserver/access.h"

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "platform/net.h"
#include "platform/password.h"
#include "settings/settings.h"

namespace doz {
namespace {

// A name without its port and one trailing dot, in lower case; empty when
// the text is no name.
std::string NameOf(std::string_view host) {
  host = Trim(host);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return close == std::string_view::npos ? std::string() : std::string(host.substr(0, close + 1));
  }
  host = host.substr(0, host.find(':'));
  if (host.ends_with('.')) host.remove_suffix(1);
  return AsciiLower(host);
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

bool IsOwnName(const std::string& name) {
  if (name == "localhost") return true;
  std::string own = NameOf(net::HostName());
  if (own.empty()) return false;
  if (name == own) return true;
  size_t dot = own.find('.');
  return dot != std::string::npos && name == own.substr(0, dot);
}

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

std::string RefusalReply(const char* status, std::string_view extra_headers,
                         std::string_view page) {
  return StrFormat("HTTP/1.1 %s\nContent-Type: text/html\nContent-Length: %zu\n", status,
                   page.size()) +
         std::string(extra_headers) +
         "X-Content-Type-Options: nosniff\nAccept-Ranges: bytes\nConnection: close\r\n\r\n" +
         std::string(page);
}

}  // namespace

bool HostAllowed(const std::optional<std::string>& host) {
  if (!host) return true;
  const std::string name = NameOf(*host);
  if (name.empty()) return false;
  return IsLiteral(name) || IsOwnName(name) || IsListedName(name);
}

bool IsStoreFileName(std::string_view file_name) {
  for (std::string_view store : {"accounts.xml", "accounts.bu.xml", "networks.xml",
                                 "networks.bu.xml"}) {
    if (file_name == store) return true;
    if (file_name.starts_with(store) && file_name.substr(store.size()).starts_with(".tmp")) {
      return true;
    }
  }
  return false;
}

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

ConsoleGate::Verdict ConsoleGate::Check(const std::string& peer,
                                        const std::optional<std::string>& authorization,
                                        int64_t now_ms) {
  const std::string hash =
      Settings().ReadText("console_password", kMaxConsoleSettingChars);
  if (hash.empty()) return Verdict::kNoPassword;
  if (!authorization) return Verdict::kAskPassword;
  if (hash != verified_hash_) {
    verified_hash_ = hash;
    verified_.clear();
  }
  if (std::find(verified_.begin(), verified_.end(), *authorization) != verified_.end()) {
    failures_.erase(peer);
    return Verdict::kAllowed;
  }
  auto found = failures_.find(peer);
  if (found != failures_.end() && found->second.count >= kFreeFailures &&
      now_ms - found->second.last_ms < kWaitMs) {
    return Verdict::kWaitPlease;
  }
  std::optional<std::string> password = BasicAuthPassword(*authorization);
  if (password && PasswordMatches(*password, hash)) {
    failures_.erase(peer);
    if (verified_.size() >= kMaxVerified) verified_.erase(verified_.begin());
    verified_.push_back(*authorization);
    return Verdict::kAllowed;
  }
  Forget(now_ms);
  Failures& f = failures_[peer];
  ++f.count;
  f.last_ms = now_ms;
  return Verdict::kAskPassword;
}

int64_t ConsoleGate::WaitSeconds(const std::string& peer, int64_t now_ms) const {
  auto found = failures_.find(peer);
  if (found == failures_.end()) return 1;
  int64_t left_ms = found->second.last_ms + kWaitMs - now_ms;
  return std::max<int64_t>(1, (left_ms + 999) / 1000);
}

std::string NoPasswordReply() {
  return RefusalReply(
      "403 Forbidden", "",
      "<HTML>\n<HEAD><TITLE>Console closed to the network</TITLE></HEAD>\n<BODY>\n"
      "<H1>This console answers other machines only with a password.</H1>\n"
      "<P>No console password is set. To set one, run <CODE>dozurav -password</CODE> as root on "
      "the station and type the new password; then open this page again and log in with it "
      "(any user name).</P>\n"
      "<P>On the station itself the console is always open at "
      "<CODE>http://127.0.0.1:&lt;port&gt;/</CODE>.</P>\n</BODY>\n</HTML>\n");
}

std::string AskPasswordReply() {
  return RefusalReply(
      "401 Unauthorized", "WWW-Authenticate: Basic realm=\"Station console\", charset=\"UTF-8\"\n",
      "<HTML>\n<HEAD><TITLE>Password needed</TITLE></HEAD>\n<BODY>\n"
      "<H1>This console needs its password.</H1>\n"
      "<P>Log in with the console password (any user name). It is set on the station with "
      "<CODE>dozurav -password</CODE>.</P>\n</BODY>\n</HTML>\n");
}

std::string WaitReply(int64_t seconds) {
  return RefusalReply(
      "429 Too Many Requests", StrFormat("Retry-After: %lld\n", static_cast<long long>(seconds)),
      StrFormat("<HTML>\n<HEAD><TITLE>Too many wrong passwords</TITLE></HEAD>\n<BODY>\n"
                "<H1>Too many wrong passwords from this address.</H1>\n"
                "<P>Try again in %lld seconds.</P>\n</BODY>\n</HTML>\n",
                static_cast<long long>(seconds)));
}

}  // namespace doz

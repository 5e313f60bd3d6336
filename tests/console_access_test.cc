// Who may use the console: the Host check against DNS rebinding, the
// password other machines must give (and the wait after wrong ones), the
// store files no other machine gets, the listening address, and
// "dozurav -password". The server runs on real sockets; other machines are
// played by a peer in a network namespace of the test's own (or, where
// namespaces cannot be made, by a seam that sets the peer address).
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "base/format.h"
#include "console/console.h"
#include "console/health.h"
#include "inbox/activity.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/password.h"
#include "platform/users.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "webserver/access.h"
#include "webserver/dispatch.h"
#include "webserver/http_server.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ReadFile;
using testing::WriteFile;

std::string Base64(std::string_view text) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (unsigned char c : text) {
    bits = (bits << 8) | c;
    have += 8;
    while (have >= 6) {
      have -= 6;
      out.push_back(kDigits[(bits >> have) & 63]);
    }
  }
  if (have > 0) out.push_back(kDigits[(bits << (6 - have)) & 63]);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  return "Basic " + Base64(std::string(user) + ":" + std::string(password));
}

// A settings file and event log of the test's own.
class AccessFixture : public ::testing::Test {
 protected:
  std::string ini() const { return tmp_.ini(); }

  testing::World tmp_{{.settings = "nulligate_encryption=true\n"}};
  ScopedRoutes routes_{ConsoleRoutes()};
};

// ---- The rules on their own -------------------------------------------------------------

using HostCheckTest = AccessFixture;

TEST_F(HostCheckTest, AnswersOnlyLiteralsLocalhostItsOwnNameAndListedNames) {
  ASSERT_TRUE(Settings().WriteText("console_hosts", " console.station.example, Studio-PC:8080 ,"));
  const struct {
    std::optional<std::string> host;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},  // old tools send no Host
      {"127.0.0.1", true},
      {"127.0.0.1:5000", true},
      {" 10.1.2.3:80 ", true},
      {"[::1]:5000", true},
      {"[fe80::1]", true},
      {"localhost", true},
      {"LOCALHOST:5000", true},
      {"localhost.", true},
      {"console.station.example", true},
      {"Console.Station.Example:9", true},
      {"studio-pc", true},
      {"attacker.example", false},
      {"attacker.example:5000", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"evil.localhost", false},
      {"console.station.example.evil", false},
      {"2130706433", false},
      {"[::1", false},
      {"[attacker.example]", false},
      {"", false},
      // Only ":port" may follow the name.
      {"[::1].attacker.example", false},
      {"[::1]attacker.example", false},
      {"[::1]:", false},
      {"[::1]:80x", false},
      {"[::1]:123456", false},
      {"127.0.0.1:80@attacker.example", false},
      {"localhost:", false},
      {"[::1]:65535", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.allowed, HostAllowed(c.host)) << c.host.value_or("(none)");
  }
  const std::string own = net::HostName();
  if (!own.empty()) {
    EXPECT_TRUE(HostAllowed(own + ":5000"));
    EXPECT_FALSE(HostAllowed(own + ".attacker.example"));
  }
}

TEST(BasicAuthTest, ReadsThePasswordOfBasicCredentials) {
  EXPECT_EQ(BasicAuthPassword(BasicAuth("op", "s3cret:with colon")), "s3cret:with colon");
  EXPECT_EQ(BasicAuthPassword("basic " + Base64(":x")), "x");
  EXPECT_EQ(BasicAuthPassword("Basic " + Base64("op:") + "\t"), "");
  EXPECT_EQ(BasicAuthPassword("Bearer abc"), std::nullopt);
  EXPECT_EQ(BasicAuthPassword("Basic " + Base64("no colon")), std::nullopt);
  EXPECT_EQ(BasicAuthPassword("Basic !!!"), std::nullopt);
}

using ConsoleGateTest = AccessFixture;

// Without a password nobody else gets in; with one, only the right one
// opens; after five wrong ones an address is checked once per 10 s, other
// addresses are not held up, and the right password clears the count.
TEST_F(ConsoleGateTest, PasswordsAndTheWaitAfterWrongOnes) {
  using V = ConsoleGate::Verdict;
  ConsoleGate gate;
  const std::string peer = "198.18.7.2", other = "198.18.7.3";
  const std::string right = BasicAuth("op", "correct horse"), wrong = BasicAuth("op", "nope");
  EXPECT_EQ(V::kNoPassword, gate.Check(peer, right, 0));

  std::string hash;
  ASSERT_EQ(0, HashPassword("correct horse", &hash));
  ASSERT_TRUE(Settings().WriteText("console_password", hash));
  EXPECT_EQ(V::kAskPassword, gate.Check(peer, std::nullopt, 0));
  EXPECT_EQ(V::kAllowed, gate.Check(peer, right, 0));
  for (int i = 0; i < ConsoleGate::kFreeFailures; ++i) {
    EXPECT_EQ(V::kAskPassword, gate.Check(peer, wrong, 100 + i)) << i;
  }
  // Not checked while the address waits, even with the right password
  // (credentials verified before are remembered and still open, so these
  // carry another user name).
  const std::string right_again = BasicAuth("someone else", "correct horse");
  EXPECT_EQ(V::kWaitPlease, gate.Check(peer, right_again, 5000));
  EXPECT_EQ(6, gate.WaitSeconds(peer, 5000));
  EXPECT_EQ(V::kAllowed, gate.Check(other, right_again, 5000));
  EXPECT_EQ(V::kAskPassword, gate.Check(peer, wrong, 104 + ConsoleGate::kWaitMs));
  EXPECT_EQ(V::kWaitPlease, gate.Check(peer, BasicAuth("x", "correct horse"), 20000));
  EXPECT_EQ(V::kAllowed, gate.Check(peer, BasicAuth("x", "correct horse"), 30000));
  EXPECT_EQ(V::kAskPassword, gate.Check(peer, wrong, 30001)) << "the count starts afresh";
  EXPECT_EQ(V::kAllowed, gate.Check(peer, right, 30002));

  // A new password: what was verified before no longer opens.
  std::string new_hash;
  ASSERT_EQ(0, HashPassword("another", &new_hash));
  ASSERT_TRUE(Settings().WriteText("console_password", new_hash));
  EXPECT_EQ(V::kAskPassword, gate.Check(other, right, 40000));
}

// The keys wrong passwords count under: an IPv4 address however it came,
// an IPv6 address by its /64.
TEST(PeerKeyTest, IPv4InEitherFormIsOneAddressAndIPv6CountsPerSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::5", "2001:db8:1:3::/64"},
      {"fd00:199::2", "fd00:199:0:0::/64"},
      {"::1", "0:0:0:0::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.key, PeerKey(c.address)) << c.address;
}

// Guessing, on a clock the test sets: per address (IPv4 and its v4-mapped
// form as one, IPv6 per /64) after 5 wrong passwords, and for every other
// machine once all of them together got more than 20 wrong in a minute.
// Credentials verified before still open; guesses from this machine count
// per local user and never hold up other machines.
TEST_F(ConsoleGateTest, GuessingIsBoundedPerAddressAndForAllAddressesAtOnce) {
  using V = ConsoleGate::Verdict;
  std::string hash;
  ASSERT_EQ(0, HashPassword("right", &hash));
  ASSERT_TRUE(Settings().WriteText("console_password", hash));
  const std::string log = tmp_ / "log.txt";
  const int64_t refused_before = RefusedConsoleLogins();

  struct Step {
    std::string peer;                   // remote address, or a loopback one with a uid
    std::optional<uint32_t> local_uid;  // set: a request of this machine
    std::string auth;                   // "" : none
    int64_t at_ms;
    V verdict;
    int64_t wait_s = 0;  // checked when waiting
  };
  const std::string right = BasicAuth("op", "right"), wrong = BasicAuth("x", "guess");
  auto right_as = [](const std::string& user) { return BasicAuth(user, "right"); };
  std::vector<Step> steps = {
      // The operator logs in before the guessing starts.
      {"203.0.113.50", std::nullopt, right, 0, V::kAllowed},
      // One address, in both forms: the sixth try waits.
      {"::ffff:198.51.100.7", std::nullopt, wrong, 10, V::kAskPassword},
      {"198.51.100.7", std::nullopt, wrong, 20, V::kAskPassword},
      {"::ffff:198.51.100.7", std::nullopt, wrong, 30, V::kAskPassword},
      {"198.51.100.7", std::nullopt, wrong, 40, V::kAskPassword},
      {"::ffff:198.51.100.7", std::nullopt, wrong, 50, V::kAskPassword},
      {"198.51.100.7", std::nullopt, right_as("a"), 60, V::kWaitPlease, 10},
      // One IPv6 /64 from different addresses: the same.
      {"2001:db8:1:2::1", std::nullopt, wrong, 100, V::kAskPassword},
      {"2001:db8:1:2::2", std::nullopt, wrong, 110, V::kAskPassword},
      {"2001:db8:1:2::3", std::nullopt, wrong, 120, V::kAskPassword},
      {"2001:db8:1:2::4", std::nullopt, wrong, 130, V::kAskPassword},
      {"2001:db8:1:2::5", std::nullopt, wrong, 140, V::kAskPassword},
      {"2001:db8:1:2::6", std::nullopt, right_as("b"), 150, V::kWaitPlease, 10},
      {"2001:db8:1:3::1", std::nullopt, wrong, 160, V::kAskPassword},  // another /64
      // This machine's guesses wait per user and count for nobody else.
  };
  for (int i = 0; i < 5; ++i) {
    steps.push_back({"127.0.0.1", 65534, wrong, 200 + i, V::kAskPassword});
  }
  steps.push_back({"127.0.0.1", 65534, right_as("c"), 210, V::kWaitPlease, 10});
  steps.push_back({"127.0.0.1", 1000, right_as("d"), 220, V::kAllowed});
  // Other machines so far: 11 wrong. Ten more addresses bring it to 21,
  // more than 20 in a minute: now every other machine waits, even with the
  // right password, until 10 s after the last wrong one.
  for (int i = 0; i < 10; ++i) {
    steps.push_back(
        {"198.51.100." + std::to_string(100 + i), std::nullopt, wrong, 1000 + i, V::kAskPassword});
  }
  steps.push_back({"198.51.100.200", std::nullopt, right_as("e"), 2000, V::kWaitPlease, 10});
  steps.push_back({"2001:db8:9::1", std::nullopt, right_as("e"), 2000, V::kWaitPlease, 10});
  steps.push_back({"198.51.100.201", std::nullopt, "", 2000, V::kAskPassword});  // nothing tried
  steps.push_back({"203.0.113.50", std::nullopt, right, 2000, V::kAllowed});  // verified before
  steps.push_back({"127.0.0.1", 1000, right_as("f"), 2000, V::kAllowed});  // this machine
  // The wait is over 10 s after the last wrong password: the next guess is
  // checked, and with more than 20 in the minute everyone waits again.
  steps.push_back({"198.51.100.200", std::nullopt, wrong, 11009, V::kAskPassword});
  steps.push_back({"198.51.100.202", std::nullopt, right_as("g"), 11010, V::kWaitPlease, 10});
  // After a quiet minute a guess is only a guess again.
  steps.push_back({"198.51.100.203", std::nullopt, wrong, 80000, V::kAskPassword});
  steps.push_back({"198.51.100.204", std::nullopt, right_as("h"), 80001, V::kAllowed});

  ConsoleGate gate;
  int wrong_checked = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.peer + (s.local_uid ? " uid " + std::to_string(*s.local_uid) : "") + " at " +
                 std::to_string(s.at_ms));
    const std::optional<std::string> auth =
        s.auth.empty() ? std::nullopt : std::optional<std::string>(s.auth);
    const V got = s.local_uid ? gate.CheckLocal(s.peer, s.local_uid, auth, s.at_ms)
                              : gate.Check(s.peer, auth, s.at_ms);
    EXPECT_EQ(s.verdict, got);
    if (s.verdict == V::kWaitPlease) {
      EXPECT_EQ(s.wait_s, s.local_uid ? gate.LocalWaitSeconds(s.local_uid, s.at_ms)
                                      : gate.WaitSeconds(s.peer, s.at_ms));
    }
    wrong_checked += s.auth == wrong && got == V::kAskPassword;
  }
  // Each checked wrong password is a warning naming the peer, and counted.
  EXPECT_EQ(wrong_checked, RefusedConsoleLogins() - refused_before);
  const std::string text = ReadFile(log);
  EXPECT_EQ(wrong_checked, testing::Count(text, "\t2\tConsole request from "));
  EXPECT_THAT(text, HasSubstr("\t2\tConsole request from ::ffff:198.51.100.7 refused: wrong password.\r\n"));
  EXPECT_THAT(text, HasSubstr("\t2\tConsole request from 127.0.0.1 (user 65534) refused: wrong password.\r\n"));
}

// Whether a local program may change the console without the password: its
// socket's owner (root, or a member of console_group by primary or
// supplementary group) as the system tells it, played by a fake.
class FakeUsers : public Users {
 public:
  int PeerOwner(net::Socket, uint32_t* uid) override {
    if (!owner) return ENOENT;
    *uid = *owner;
    return 0;
  }
  int GroupId(const std::string& name, uint32_t* gid) override {
    auto found = group_ids.find(name);
    if (found == group_ids.end()) return ENOENT;
    *gid = found->second;
    return 0;
  }
  int GroupsOf(uint32_t uid, std::vector<uint32_t>* gids) override {
    auto found = groups.find(uid);
    if (found == groups.end()) return ENOENT;
    *gids = found->second;
    return 0;
  }
  std::optional<uint32_t> owner;
  std::map<std::string, uint32_t> group_ids{{"studio", 500}, {"other", 600}};
  std::map<uint32_t, std::vector<uint32_t>> groups{
      {1000, {1000, 500}},  // "studio" as a supplementary group
      {1001, {500}},        // "studio" as the primary group
      {1002, {1002, 600}},
  };
};

TEST_F(AccessFixture, LocalProgramsOfRootOrTheConsoleGroupMayChangeThings) {
  FakeUsers fake;
  ScopedUsers scoped(&fake);
  const struct {
    std::optional<uint32_t> owner;  // none: the system could not tell
    const char* console_group;
    const char* user_agent;  // "" : none
    bool trusted;
  } cases[] = {
      {0, "", "", true},
      {0, "", "curl/8.5.0", true},
      {0, "", "DozURAV/1.0", false},  // the program's own request, pointed here
      {std::nullopt, "", "", false},
      {std::nullopt, "studio", "", false},
      {1000, "", "", false},
      {1000, "studio", "", true},
      {1000, " studio ", "", true},
      {1001, "studio", "", true},
      {1002, "studio", "", false},
      {1000, "nosuchgroup", "", false},
      {1003, "studio", "", false},  // unknown to the user database
      {1000, "studio", "DozURAV/1.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("owner ") + (c.owner ? std::to_string(*c.owner) : "unknown") +
                 ", console_group '" + c.console_group + "', agent '" + c.user_agent + "'");
    fake.owner = c.owner;
    ASSERT_TRUE(Settings().WriteText("console_group", c.console_group));
    std::optional<uint32_t> uid;
    const std::optional<std::string> agent =
        *c.user_agent ? std::optional<std::string>(c.user_agent) : std::nullopt;
    EXPECT_EQ(c.trusted, LocalPeerTrusted(net::kNoSocket, agent, &uid));
    EXPECT_EQ(c.owner, uid);
  }
}

// ---- The server on real sockets ----------------------------------------------------------

// Reads until the server closes (at most timeout_ms).
std::string ReadAllFrom(int fd, int timeout_ms = 5000) {
  std::string text;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// One request on `fd` (already a socket of the right namespace, perhaps
// bound to its source address) to address:port, IPv4 or IPv6; "" when the
// connection fails.
std::string ExchangeTo(int fd, const std::string& address, int port, const std::string& request) {
  if (fd < 0) return "";
  sockaddr_storage addr{};
  const socklen_t len = testing::SocketAddress(address, port, &addr);
  std::string reply;
  if (len != 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    reply = ReadAllFrom(fd);
  }
  ::close(fd);
  return reply;
}

// The server thread serving the world's WWW/, an account and its store.
class ServerFixture : public AccessFixture {
 protected:
  ServerFixture() : faults_(Env::Default()), scoped_env_(&faults_) {
    faults_.SetExecutablePath(tmp_.exe());
    port_ = testing::FreeLoopbackPort();
    tmp_.WriteSettings("nulligate_encryption=true\nbaseport=" + std::to_string(port_) + "\n");
    ResetDerivedPathsForTesting();
    EXPECT_EQ(0, env().MkDirs(tmp_ / "DATA/"));  // BIN/ and WWW/ are the world's
    WriteFile(tmp_ / "WWW/index.html", "<html>console</html>\n");
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    EXPECT_EQ(kAccountAdded,
              AccountList().Add({.network = "Net", .serial = "100200300", .server1 = "127.0.0.1:1",
                                 .code = "01AB", .contentpath = tmp_ / "DATA/"}));
    EXPECT_TRUE(SaveAccountStore(AccountList()));
  }
  ~ServerFixture() override {
    StopServer();
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }

  // Runs the server; `prepare` runs first on its thread (to enter a
  // namespace).
  void StartServer(std::function<bool()> prepare = [] { return true; }) {
    ServerTimings t;
    t.retry_ms = 20;
    t.poll_timeout_ms = 50;
    t.drain_ms = 200;
    thread_ = std::thread([this, t, prepare] {
      if (!prepare()) {
        hs_.started.Set();
        hs_.stopped.Set();
        return;
      }
      RunWebServer(hs_, restart_, tmp_ / "WWW/", t);
    });
    ASSERT_TRUE(hs_.started.WaitFor(5000));
    ASSERT_TRUE(testing::WaitUntil(5000, [] { return !ConsoleListeningAddress().empty(); }))
        << "the listener opens";
  }
  void StopServer() {
    if (!thread_.joinable()) return;
    hs_.stop.store(true);
    EXPECT_TRUE(hs_.stopped.WaitFor(10000));
    thread_.join();
  }
  std::string Get(const std::string& target, const std::string& headers) const {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
  }
  std::string LocalExchange(const std::string& request) {
    testing::LoopbackClient c(port_);
    EXPECT_TRUE(c.connected());
    c.Send(request);
    return c.ReadAll();
  }
  std::string ContentPath() {
    MutexLock lock(AccountList().mutex());
    return AccountList().FindBySerial(std::string_view("100200300"))->contentpath.str();
  }

  testing::FaultEnv faults_;
  ScopedEnv scoped_env_;
  ScopedServerProgressForTesting quiet_{[](std::string_view) {}};
  int port_ = 0;
  WorkerHandshake hs_;
  ManualResetEvent restart_;
  std::thread thread_;
};

using HostHeaderTest = ServerFixture;

// A page whose own name was pointed at this machine (DNS rebinding) sends
// its own name as Host: it reads nothing and changes nothing. The
// console's own names work.
TEST_F(HostHeaderTest, RequestsForOtherNamesRunNoHandler) {
  StartServer();
  const std::string moved = tmp_ / "moved/";
  const std::string set_path =
      "/svc/xsetaccountpath?path=" + moved + "&sn=QRVP-100200300&create=1";
  const std::string invalid_page =
      "<HTML>\n<BODY>\n<H1>Invalid Request /xaccount_cgi. Error 13.</H1>\n</BODY>\n</HTML>\n";
  const std::string invalid_read =
      ResponseHeader("text/html", static_cast<int64_t>(invalid_page.size())) + invalid_page;
  const std::string port = std::to_string(port_);
  for (const std::string& host : {std::string("attacker.example"), "attacker.example:" + port}) {
    SCOPED_TRACE(host);
    const std::string headers = "Host: " + host + "\r\nOrigin: http://" + host + "\r\n";
    EXPECT_EQ(invalid_read, LocalExchange(Get("/xaccount_cgi", headers)));
    EXPECT_THAT(LocalExchange(Get(set_path, headers)),
                HasSubstr("<H1>Invalid Request /svc/xsetaccountpath. Error 13.</H1>"));
    EXPECT_EQ(ContentPath(), tmp_ / "DATA/");
    EXPECT_FALSE(FileExists(moved));
    EXPECT_THAT(LocalExchange(Get("/index.html", headers)), HasSubstr("Invalid Request"));
  }
  for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port}) {
    SCOPED_TRACE(host);
    EXPECT_THAT(LocalExchange(Get("/xaccount_cgi", "Host: " + host + "\r\n")),
                HasSubstr("QRVP-100200300"));
  }
  EXPECT_THAT(LocalExchange(Get(set_path, "Host: localhost:" + std::to_string(port_) + "\r\n")),
              HasSubstr("\"valid\" : \"1\""));
  EXPECT_EQ(ContentPath(), moved);
}

// ---- Local users ------------------------------------------------------------------------

// One request over loopback from a child process that has dropped to
// uid/gid (no supplementary groups), as a local user's program sends it;
// the reply as the child read it, "" when it could not connect. Between
// fork and exit the child makes only system calls.
std::string ExchangeAsUser(uid_t uid, gid_t gid, int port, const std::string& request) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
  const pid_t pid = ::fork();
  if (pid < 0) return "";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) _exit(4);
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (::write(pipe_fds[1], buf, static_cast<size_t>(n)) != n) _exit(5);
    }
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string reply;
  char buf[4096];
  for (int round = 0; round < 10000; ++round) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) break;
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return reply;
}

// Local users against the real server, as `nobody` in a child process:
// reading is open to them, changes and the store files are not, unless
// they are in console_group or give the password; root's programs may.
class LocalUserTest : public ServerFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nullptr, nobody);
    nobody_uid_ = nobody->pw_uid;
    nobody_gid_ = nobody->pw_gid;
    const group* primary = ::getgrgid(nobody_gid_);
    ASSERT_NE(nullptr, primary);
    nobody_group_ = primary->gr_name;
    ForceFlag().store(false);
    StartServer();
  }
  void TearDown() override { ForceFlag().store(false); }

  std::string AsNobody(const std::string& request) {
    return ExchangeAsUser(nobody_uid_, nobody_gid_, port_, request);
  }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  // What a local user may try to change, how to see whether it happened,
  // and how to undo it.
  struct Change {
    const char* what;
    std::string target;
    std::function<bool()> happened;
    std::function<void()> undo;
  };
  std::vector<Change> Changes() {
    const std::string moved = tmp_ / "moved/", new_default = tmp_ / "cron.d/";
    const std::string default_before = Settings().ReadText("final_file_path", 1023);
    return {
        {"an account's content folder",
         "/svc/xsetaccountpath?path=" + moved + "&sn=QRVP-100200300&create=1",
         [this, moved] { return ContentPath() == moved || FileExists(moved); },
         [this, moved] {
           std::filesystem::remove_all(moved);
           MutexLock lock(AccountList().mutex());
           AccountList().FindBySerial(std::string_view("100200300"))->contentpath.Set(
               tmp_ / "DATA/");
         }},
        {"the default content folder",
         "/xconfig_cgi?cmd=set&inbox_freq=30&create=1&final_file_path=" + new_default +
             "&port=" + std::to_string(port_),
         [new_default] {
           return Settings().ReadText("final_file_path", 1023) == new_default ||
                  FileExists(new_default);
         },
         [this, new_default, default_before] {
           std::filesystem::remove_all(new_default);
           EXPECT_TRUE(Settings().WriteText("final_file_path", default_before));
         }},
        {"Download now", "/xaccount_cgi?cmd=forceload", [] { return ForceFlag().load(); },
         [] { ForceFlag().store(false); }},
    };
  }

  uid_t nobody_uid_ = 0;
  gid_t nobody_gid_ = 0;
  std::string nobody_group_;
};

TEST_F(LocalUserTest, ChangesAndStoreFilesNeedRootTheConsoleGroupOrThePassword) {
  const std::string host = Host();
  const std::string auth_right = "Authorization: " + BasicAuth("op", "pw") + "\r\n";
  const std::string auth_wrong = "Authorization: " + BasicAuth("op", "nope") + "\r\n";
  const int64_t refused_before = RefusedConsoleLogins();

  // Reading stays open to every local user.
  EXPECT_THAT(AsNobody(Get("/", host)), StartsWith("HTTP/1.1 200 OK\n"));
  EXPECT_THAT(AsNobody(Get("/xaccount_cgi", host)), HasSubstr("QRVP-100200300"));
  EXPECT_THAT(AsNobody(Get("/xmlout_cgi?filter=*.mp3", host)), HasSubstr("<files"));
  EXPECT_THAT(AsNobody(Get("/xconfig_cgi?cmd=get", host)), HasSubstr("<settings>"));

  // Without a password set, nobody's changes and store-file reads get the
  // page that says how to let a local user in; nothing changes.
  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReplyBytes(LocalNoPasswordReply()), AsNobody(Get(c.target, host)));
    EXPECT_FALSE(c.happened());
  }
  for (const char* store :
       {"/accounts.xml", "/accounts.bu.xml", "/networks.xml", "/account_health.txt"}) {
    EXPECT_EQ(ReplyBytes(LocalNoPasswordReply()), AsNobody(Get(store, host))) << store;
  }
  EXPECT_THAT(ReplyBytes(LocalNoPasswordReply()), HasSubstr("dozurav -password"));
  EXPECT_THAT(ReplyBytes(LocalNoPasswordReply()), HasSubstr("console_group=&lt;group&gt;"));
  // Not even from the same site without Fetch Metadata (as curl sends it).
  EXPECT_EQ(ReplyBytes(LocalNoPasswordReply()),
            AsNobody(Get("/xaccount_cgi?cmd=forceload", host + "Sec-Fetch-Site: same-origin\r\n")));
  EXPECT_FALSE(ForceFlag().load());

  // Not the client's own requests either, though they are root's: a server
  // address pointed at the console must not make the client change itself.
  EXPECT_EQ(ReplyBytes(LocalNoPasswordReply()),
            LocalExchange(
                Get("/xaccount_cgi?cmd=forceload", host + "User-Agent: DozURAV/1.0\r\n")));
  EXPECT_FALSE(ForceFlag().load());

  // Root's programs may; a request without Sec-Fetch-Site or Origin (curl)
  // included.
  for (const Change& c : Changes()) {
    SCOPED_TRACE(std::string("as root: ") + c.what);
    EXPECT_THAT(LocalExchange(Get(c.target, host)), StartsWith("HTTP/1.1 200 OK\n"));
    EXPECT_TRUE(c.happened());
    c.undo();
  }
  EXPECT_THAT(LocalExchange(Get("/accounts.xml", host)), HasSubstr("<serial>100200300</serial>"));

  // console_group names nobody's group: nobody may, too.
  ASSERT_TRUE(Settings().WriteText("console_group", nobody_group_));
  for (const Change& c : Changes()) {
    SCOPED_TRACE(std::string("in console_group: ") + c.what);
    EXPECT_THAT(AsNobody(Get(c.target, host)), StartsWith("HTTP/1.1 200 OK\n"));
    EXPECT_TRUE(c.happened());
    c.undo();
  }
  EXPECT_THAT(AsNobody(Get("/accounts.xml", host)), HasSubstr("<serial>100200300</serial>"));
  ASSERT_TRUE(Settings().WriteText("console_group", "root"));  // a group nobody is not in

  // With a password: asked for it, refused with a wrong one (a warning,
  // counted), let in with the right one.
  std::string hash;
  ASSERT_EQ(0, HashPassword("pw", &hash));
  ASSERT_TRUE(Settings().WriteText("console_password", hash));
  for (const Change& c : Changes()) {
    SCOPED_TRACE(std::string("with the password: ") + c.what);
    EXPECT_EQ(ReplyBytes(AskPasswordReply()), AsNobody(Get(c.target, host)));
    EXPECT_EQ(ReplyBytes(AskPasswordReply()), AsNobody(Get(c.target, host + auth_wrong)));
    EXPECT_FALSE(c.happened());
    EXPECT_THAT(AsNobody(Get(c.target, host + auth_right)), StartsWith("HTTP/1.1 200 OK\n"));
    EXPECT_TRUE(c.happened());
    c.undo();
  }
  EXPECT_EQ(ReplyBytes(AskPasswordReply()), AsNobody(Get("/accounts.xml", host)));
  EXPECT_THAT(AsNobody(Get("/accounts.xml", host + auth_right)),
              HasSubstr("<serial>100200300</serial>"));
  const std::string refused_line = StrFormat(
      "\t2\tConsole request from 127.0.0.1 (user %u) refused: wrong password.\r\n", nobody_uid_);
  EXPECT_EQ(3, testing::Count(ReadFile(tmp_ / "log.txt"), refused_line));
  // Three wrong passwords, and the refusals for want of a password while
  // none was set (logged once a minute per user, counted each time: 8 of
  // nobody's requests and root's client's one).
  EXPECT_EQ(3 + 9, RefusedConsoleLogins() - refused_before);
  // Logged once each for nobody and for root's client.
  EXPECT_EQ(2, testing::Count(ReadFile(tmp_ / "log.txt"),
                              "refused: it needs the console password, and none is set."));
}

// Other machines, played by a peer in a network namespace of the test's
// own; where none can be made, by the peer-address seam (reported).
class RemotePeerTest : public ServerFixture {
 protected:
  void SetUp() override {
    netns_ = std::make_unique<testing::NetnsPair>();
    if (!netns_->ok()) {
      std::cerr << "No network namespaces (" << netns_->error()
                << "): other machines are played by the peer-address seam.\n";
      RecordProperty("peer", "seam");
      seam_ = std::make_unique<ScopedPeerAddressForTesting>(testing::NetnsPair::kPeerAddress);
    }
  }
  bool real() const { return netns_->ok(); }
  void Start() {
    StartServer([this] { return !real() || netns_->EnterServer(); });
  }
  std::string Remote(const std::string& request) {
    if (!real()) return LocalExchange(request);
    return ExchangeTo(netns_->PeerSocket(), testing::NetnsPair::kServerAddress, port_, request);
  }
  // From the server's own loopback (inside its namespace).
  std::string OwnLoopback(const std::string& request) {
    if (!real()) return LocalExchange(request);
    return ExchangeTo(netns_->ServerSideSocket(), "127.0.0.1", port_, request);
  }
  std::string Host() const {
    return std::string("Host: ") + (real() ? testing::NetnsPair::kServerAddress : "127.0.0.1") +
           ":" + std::to_string(port_) + "\r\n";
  }
  void SetPassword(const std::string& password) {
    std::string hash;
    ASSERT_EQ(0, HashPassword(password, &hash));
    ASSERT_TRUE(Settings().WriteText("console_password", hash));
  }

  std::unique_ptr<testing::NetnsPair> netns_;
  std::unique_ptr<ScopedPeerAddressForTesting> seam_;
};

TEST_F(RemotePeerTest, NeedsThePasswordAndNeverGetsTheStoreFiles) {
  Start();
  const std::string index = ResponseHeader("text/html", 21) + "<html>console</html>\n";
  // No password set: refused with the way to set one; this machine is served.
  std::string refused = Remote(Get("/", Host()));
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 403 Forbidden\n"));
  EXPECT_THAT(refused, HasSubstr("dozurav -password"));
  EXPECT_EQ(ReplyBytes(NoPasswordReply()), Remote(Get("/xaccount_cgi?cmd=forceload", Host())));
  if (real()) {
    EXPECT_EQ(index, OwnLoopback(Get("/", Host())));
  }

  SetPassword("correct horse");
  const std::string right = "Authorization: " + BasicAuth("op", "correct horse") + "\r\n";
  const std::string wrong = "Authorization: " + BasicAuth("op", "wrong") + "\r\n";
  std::string ask = Remote(Get("/", Host()));
  EXPECT_THAT(ask, StartsWith("HTTP/1.1 401 Unauthorized\n"));
  EXPECT_THAT(ask, HasSubstr("\nWWW-Authenticate: Basic realm=\"Station console\""));
  EXPECT_EQ(ReplyBytes(AskPasswordReply()), Remote(Get("/", Host() + wrong)));
  EXPECT_EQ(index, Remote(Get("/", Host() + right)));
  EXPECT_THAT(Remote(Get("/xaccount_cgi", Host() + right)), HasSubstr("QRVP-100200300"));

  // The store files, by any path, only for this machine.
  for (const char* path : {"/accounts.xml", "/networks.xml", "//accounts.xml", "/./accounts.xml",
                           "/accounts.bu.xml", "/account_health.txt"}) {
    EXPECT_THAT(Remote(Get(path, Host() + right)), HasSubstr("Invalid Request")) << path;
  }
  if (real()) {
    EXPECT_THAT(OwnLoopback(Get("/accounts.xml", Host())), HasSubstr("<serial>100200300</serial>"));
  }

  // Five wrong passwords in a row: the address must wait, whatever it sends.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ReplyBytes(AskPasswordReply()), Remote(Get("/", Host() + wrong)));
  }
  std::string wait = Remote(Get("/", Host() + "Authorization: " + BasicAuth("x", "correct horse") + "\r\n"));
  EXPECT_THAT(wait, StartsWith("HTTP/1.1 429 Too Many Requests\n"));
  EXPECT_THAT(wait, HasSubstr("\nRetry-After: 10\n"));
}

// Monitoring on another machine probes the station without a password;
// everything else still needs it.
TEST_F(RemotePeerTest, TheProbesNeedNoPassword) {
  InboxHandshake().heartbeat.Beat();
  ServerHandshake().heartbeat.Beat();
  Start();
  const std::string ok = ResponseHeader("application/json", 15) + "{\"status\":\"ok\"}";
  EXPECT_EQ(ok, Remote(Get("/healthz", Host())));
  EXPECT_EQ(ok, Remote(Get("/livez", Host())));
  EXPECT_EQ(ReplyBytes(NoPasswordReply()), Remote(Get("/metrics", Host())));
  SetPassword("pw");
  EXPECT_EQ(ok, Remote(Get("/healthz", Host())));
  EXPECT_EQ(ReplyBytes(AskPasswordReply()), Remote(Get("/metrics", Host())));
  InboxHandshake().heartbeat.Clear();
  ServerHandshake().heartbeat.Clear();
}

// console_address binds the listener to one address; the settings page
// shows the address really bound (every interface by default).
TEST_F(RemotePeerTest, ConsoleAddressBindsOneAddressAndTheSettingsPageShowsIt) {
  const std::string right = "Authorization: " + BasicAuth("op", "pw") + "\r\n";
  SetPassword("pw");
  Start();
  EXPECT_EQ("0.0.0.0", ConsoleListeningAddress());
  EXPECT_THAT(Remote(Get("/xconfig_cgi?cmd=get", Host() + right)), HasSubstr("<if>0.0.0.0</if>"));
  StopServer();
  hs_.Prepare();

  const std::string only = real() ? testing::NetnsPair::kServerAddress : "127.0.0.1";
  ASSERT_TRUE(Settings().WriteText("console_address", only));
  Start();
  EXPECT_EQ(only, ConsoleListeningAddress());
  EXPECT_THAT(Remote(Get("/xconfig_cgi?cmd=get", Host() + right)),
              HasSubstr("<if>" + only + "</if>"));
  if (real()) {
    EXPECT_EQ("", OwnLoopback(Get("/", Host()))) << "loopback is not listened on";
  }
}

// /healthz from another machine without the password, at 1,000 failing
// accounts whose server refuses each inbox with 60 KB of its own text: the
// reply stays within its bound and tells states and reasons from a fixed
// list only, no serial, address or server text. This machine gets the
// serials and the words, each text cut to 256 bytes, within the same bound.
TEST_F(RemotePeerTest, HealthzStaysBoundedAndTellsStrangersNoNamesOrServerText) {
  constexpr int kAccounts = 1000;
  const std::string server_text = "SERVER-TEXT " + std::string(60 * 1024, 'x');
  testing::RawHttpServer inbox_server;
  inbox_server.SetDefault({testing::HttpReply(
      200, "OK", "<xml><error><type>1</type><msg>" + server_text + "</msg></error></xml>")});
  std::vector<AccountRecord> accounts;
  {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    for (int i = 0; i < kAccounts; ++i) {
      ASSERT_EQ(kAccountAdded, AccountList().Add({.network = "Net",
                                                  .serial = std::to_string(700000 + i),
                                                  .server1 = inbox_server.host(),
                                                  .code = "01AB",
                                                  .contentpath = tmp_ / "DATA/"}));
    }
    accounts = AccountList().Snapshot();
  }
  Activity().Reset();
  for (AccountRecord& account : accounts) {
    Activity().CycleStarted(account.serial.str());
    InboxLists lists;
    ASSERT_FALSE(RequestAccountInbox(account, &lists, nullptr));
    Activity().CycleEnded(account.serial.str(), false, -1, -1);
  }
  InboxHandshake().heartbeat.Beat();
  Start();

  const std::string stranger = Remote(Get("/healthz", Host()));
  RecordProperty("healthz_bytes_stranger", static_cast<int>(stranger.size()));
  EXPECT_THAT(stranger, StartsWith("HTTP/1.1 503 Service Unavailable\n"));
  EXPECT_LE(stranger.size(), kMaxHealthReplyBytes + 512);  // and its header
  EXPECT_THAT(stranger, HasSubstr("{\"account\":1,\"state\":\"failing\",\"reason\":\"content "
                                  "server refused the account\",\"failures\":1}"));
  EXPECT_THAT(stranger, HasSubstr("\"more_accounts\":936"));
  for (const std::string& secret : {std::string("SERVER-TEXT"), std::string("700000"),
                                    inbox_server.host(), std::string("QRVP-")}) {
    EXPECT_THAT(stranger, Not(HasSubstr(secret))) << secret;
  }
  if (real()) {
    const std::string own = OwnLoopback(Get("/healthz", Host()));
    RecordProperty("healthz_bytes_own", static_cast<int>(own.size()));
    EXPECT_LE(own.size(), kMaxHealthReplyBytes + 512);
    EXPECT_THAT(own, HasSubstr("{\"serial\":\"700000\",\"error\":\"the server refused the account: "
                               "SERVER-TEXT xxx"));
    EXPECT_THAT(own, HasSubstr("\"more_accounts\":936"));
    EXPECT_THAT(own, Not(HasSubstr(std::string(300, 'x'))));
  }
  Activity().Reset();
  InboxHandshake().heartbeat.Clear();
}

// ---- Many machines guessing --------------------------------------------------------------

// Other machines at 61 IPv4 addresses (10.199.1.1-61) and three IPv6 ones
// (fd00:199::2 and ::3 in one /64, fd00:199:0:1::2 in another), in a
// network namespace of the test's own; the server listens on "::", so the
// IPv4 peers reach it v4-mapped. Needs root.
class ManyPeersTest : public ServerFixture {
 protected:
  static constexpr int kPeers = 61;
  static constexpr char kServerV4[] = "10.199.0.1";

  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: other machines are played from a network namespace";
    }
    netns_ = std::make_unique<testing::NetnsPair>();
    if (!netns_->ok()) GTEST_SKIP() << "no network namespaces: " << netns_->error();
    ASSERT_TRUE(netns_->AddServerAddress(std::string(kServerV4) + "/16"));
    ASSERT_TRUE(netns_->AddServerAddress("fd00:199::1/64"));
    ASSERT_TRUE(netns_->AddServerAddress("fd00:199:0:1::1/64"));
    for (int i = 1; i <= kPeers; ++i) {
      ASSERT_TRUE(netns_->AddPeerAddress(PeerV4(i) + "/16"));
    }
    for (const char* v6 : {"fd00:199::2/64", "fd00:199::3/64", "fd00:199:0:1::2/64"}) {
      ASSERT_TRUE(netns_->AddPeerAddress(v6));
    }
    ASSERT_TRUE(Settings().WriteText("console_address", "::"));
    std::string hash;
    ASSERT_EQ(0, HashPassword("pw", &hash));
    ASSERT_TRUE(Settings().WriteText("console_password", hash));
    StartServer([this] { return netns_->EnterServer(); });
  }
  static std::string PeerV4(int i) { return "10.199.1." + std::to_string(i); }
  // A request from `source` with the given credentials ("" : none).
  std::string From(const std::string& source, const std::string& password) {
    std::string headers = std::string("Host: ") + kServerV4 + ":" + std::to_string(port_) + "\r\n";
    // The user name is the address (a user name holds no colon).
    std::string user = source;
    std::replace(user.begin(), user.end(), ':', '-');
    if (!password.empty()) headers += "Authorization: " + BasicAuth(user, password) + "\r\n";
    const std::string server = source.find(':') != std::string::npos ? "fd00:199::1" : kServerV4;
    return ExchangeTo(netns_->PeerSocketFrom(source), server, port_, Get("/", headers));
  }

  std::unique_ptr<testing::NetnsPair> netns_;
};

TEST_F(ManyPeersTest, SixtyAddressesGuessingOnceEachMakeEveryOtherMachineWait) {
  const std::string index = ResponseHeader("text/html", 21) + "<html>console</html>\n";
  // The operator logs in before the guessing (credentials carry the user
  // name, here the address, so each peer's are its own).
  EXPECT_EQ(index, From(PeerV4(kPeers), "pw"));
  const int64_t refused_before = RefusedConsoleLogins();
  int asked = 0, waiting = 0;
  for (int i = 1; i <= 60; ++i) {
    const std::string reply = From(PeerV4(i), "guess" + std::to_string(i));
    SCOPED_TRACE(PeerV4(i));
    if (i <= ConsoleGate::kFreeFailuresAll + 1) {
      EXPECT_EQ(ReplyBytes(AskPasswordReply()), reply);
    } else {
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 429 Too Many Requests\n"));
      EXPECT_THAT(reply, HasSubstr("\nRetry-After: "));
    }
    asked += reply == ReplyBytes(AskPasswordReply());
    waiting += reply.starts_with("HTTP/1.1 429 ");
  }
  EXPECT_EQ(21, asked);
  EXPECT_EQ(39, waiting);
  // Every other machine waits now, the right password unchecked, IPv6 too;
  // the operator's browser, whose credentials were verified, goes on.
  EXPECT_THAT(From("fd00:199::2", "pw"), StartsWith("HTTP/1.1 429 Too Many Requests\n"));
  EXPECT_EQ(index, From(PeerV4(kPeers), "pw"));
  // Each checked guess is a warning naming its (v4-mapped) address.
  EXPECT_EQ(21, RefusedConsoleLogins() - refused_before);
  const std::string log = ReadFile(tmp_ / "log.txt");
  EXPECT_EQ(21, testing::Count(log, " refused: wrong password.\r\n"));
  EXPECT_THAT(log, HasSubstr("\t2\tConsole request from ::ffff:10.199.1.21 refused: wrong password."));
}

TEST_F(ManyPeersTest, AnIPv6Slash64IsOneAddress) {
  const std::string ask = ReplyBytes(AskPasswordReply());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask, From("fd00:199::2", "guess"));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ask, From("fd00:199::3", "guess"));
  EXPECT_THAT(From("fd00:199::3", "pw"), StartsWith("HTTP/1.1 429 Too Many Requests\n"));
  EXPECT_THAT(From("fd00:199::2", "pw"), StartsWith("HTTP/1.1 429 Too Many Requests\n"));
  // Another /64 is another address.
  EXPECT_EQ(ask, From("fd00:199:0:1::2", "guess"));
  EXPECT_THAT(From("fd00:199:0:1::2", "pw"), StartsWith("HTTP/1.1 200 OK\n"));
}

// ---- dozurav -password --------------------------------------------------------------------

TEST_F(AccessFixture, PasswordSwitchStoresAHashCryptVerifies) {
  const std::string password = "Studio 7 / night shift";
  auto run = [&](const std::string& input, int* exit_code) {
    testing::ChildProcess child;
    std::string command = "printf '" + input + "' | " DOZ_BINARY " -password";
    ASSERT_TRUE(child.Start({"/bin/sh", "-c", command}, {{"VELK_INI", ini()}},
                            tmp_ / "password.out"));
    int status = 0;
    ASSERT_TRUE(child.WaitExit(60000, &status));
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  int code = -1;
  run("", &code);
  EXPECT_EQ(1, code) << ReadFile(tmp_ / "password.out");
  run("\\n", &code);
  EXPECT_EQ(1, code) << "an empty password is refused";
  EXPECT_EQ("", Settings().ReadText("console_password", 1023));

  run(password + "\\n", &code);
  EXPECT_EQ(0, code) << ReadFile(tmp_ / "password.out");
  const std::string hash = Settings().ReadText("console_password", 1023);
  EXPECT_THAT(hash, StartsWith("$"));
  EXPECT_TRUE(PasswordMatches(password, hash));
  EXPECT_FALSE(PasswordMatches("Studio 7", hash));
  EXPECT_THAT(ReadFile(ini()), Not(HasSubstr("night shift")));
  EXPECT_THAT(ReadFile(tmp_ / "password.out"), Not(HasSubstr("night shift")));
}

}  // namespace
}  // namespace doz

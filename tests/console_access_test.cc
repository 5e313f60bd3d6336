// Who may use the console: the Host check against DNS rebinding, the
// password other machines must give (and the wait after wrong ones), the
// store files no other machine gets, the listening address, and
// "dozurav -password". The server runs on real sockets; other machines are
// played by a peer in a network namespace of the test's own (or, where
// namespaces cannot be made, by a seam that sets the peer address).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "console/console.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/password.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/netns.h"
#include "tests/helpers/test_util.h"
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
using testing::TempDir;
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
  AccessFixture() {
    WriteFile(ini(), "[velk]\nnulligate_encryption=true\n");
    testing::UseEventLog(tmp_ / "log.txt");
  }
  std::string ini() const { return tmp_ / "VELK.INI"; }

  TempDir tmp_;
  testing::ScopedSettingsFile settings_{tmp_ / "VELK.INI"};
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

// One request on `fd` (already a socket of the right namespace) to
// address:port; "" when the connection fails.
std::string ExchangeOn(int fd, const char* address, int port, const std::string& request) {
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    reply = ReadAllFrom(fd);
  }
  ::close(fd);
  return reply;
}

// The server thread with a WWW directory, an account and its store.
class ServerFixture : public AccessFixture {
 protected:
  ServerFixture() : faults_(Env::Default()), scoped_env_(&faults_) {
    faults_.SetExecutablePath(tmp_ / "BIN/dozurav");
    port_ = testing::FreeLoopbackPort();
    WriteFile(ini(), "[velk]\nnulligate_encryption=true\nbaseport=" + std::to_string(port_) +
                         "\nlog_path=" + (tmp_ / "log.txt") + "\n");
    ResetDerivedPathsForTesting();
    EXPECT_EQ(0, env().MkDirs(tmp_ / "BIN/"));
    EXPECT_EQ(0, env().MkDirs(tmp_ / "WWW/"));
    EXPECT_EQ(0, env().MkDirs(tmp_ / "DATA/"));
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
  const std::string set_path = "/svc/xsetaccountpath?path=" + moved + "&sn=QRVP-100200300";
  const std::string invalid_read = ResponseHeader(nullptr, 0) +
                                   "<HTML>\n<BODY>\n<H1>Invalid Request /xaccount_cgi. Error 13."
                                   "</H1>\n</BODY>\n</HTML>\n";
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
    return ExchangeOn(netns_->PeerSocket(), testing::NetnsPair::kServerAddress, port_, request);
  }
  // From the server's own loopback (inside its namespace).
  std::string OwnLoopback(const std::string& request) {
    if (!real()) return LocalExchange(request);
    return ExchangeOn(netns_->ServerSideSocket(), "127.0.0.1", port_, request);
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
  EXPECT_EQ(NoPasswordReply(), Remote(Get("/xaccount_cgi?cmd=forceload", Host())));
  if (real()) {
    EXPECT_EQ(index, OwnLoopback(Get("/", Host())));
  }

  SetPassword("correct horse");
  const std::string right = "Authorization: " + BasicAuth("op", "correct horse") + "\r\n";
  const std::string wrong = "Authorization: " + BasicAuth("op", "wrong") + "\r\n";
  std::string ask = Remote(Get("/", Host()));
  EXPECT_THAT(ask, StartsWith("HTTP/1.1 401 Unauthorized\n"));
  EXPECT_THAT(ask, HasSubstr("\nWWW-Authenticate: Basic realm=\"Station console\""));
  EXPECT_EQ(AskPasswordReply(), Remote(Get("/", Host() + wrong)));
  EXPECT_EQ(index, Remote(Get("/", Host() + right)));
  EXPECT_THAT(Remote(Get("/xaccount_cgi", Host() + right)), HasSubstr("QRVP-100200300"));

  // The store files, by any path, only for this machine.
  for (const char* path : {"/accounts.xml", "/networks.xml", "//accounts.xml", "/./accounts.xml",
                           "/accounts.bu.xml"}) {
    EXPECT_THAT(Remote(Get(path, Host() + right)), HasSubstr("Invalid Request")) << path;
  }
  if (real()) {
    EXPECT_THAT(OwnLoopback(Get("/accounts.xml", Host())), HasSubstr("<serial>100200300</serial>"));
  }

  // Five wrong passwords in a row: the address must wait, whatever it sends.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AskPasswordReply(), Remote(Get("/", Host() + wrong)));
  std::string wait = Remote(Get("/", Host() + "Authorization: " + BasicAuth("x", "correct horse") + "\r\n"));
  EXPECT_THAT(wait, StartsWith("HTTP/1.1 429 Too Many Requests\n"));
  EXPECT_THAT(wait, HasSubstr("\nRetry-After: 10\n"));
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

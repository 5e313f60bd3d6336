// The web server over real loopback connections: request collection,
// connection limits and time-outs, port changes, files, handlers and the
// cross-site refusal.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "console/console.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/server_fixture.h"
#include "tests/helpers/test_util.h"
#include "webserver/content_lookup.h"
#include "webserver/dispatch.h"
#include "webserver/http_server.h"
#include "webserver/listener_retry.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

using testing::ReadFile;
using testing::WriteFile;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void PauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A listener on 127.0.0.1 that keeps a port busy.
class PortBlocker {
 public:
  explicit PortBlocker(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_storage addr{};
    const socklen_t len = testing::SocketAddress("127.0.0.1", port, &addr);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 1) == 0;
  }
  ~PortBlocker() { Release(); }
  bool ok() const { return ok_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A test client on a loopback connection.
using Client = testing::LoopbackClient;

std::string Get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra_headers) + "\r\n";
}

std::string InvalidPage(std::string_view path, int error) {
  const std::string page = "<HTML>\n<BODY>\n<H1>Invalid Request " + std::string(path) +
                           ". Error " + std::to_string(error) + ".</H1>\n</BODY>\n</HTML>\n";
  return ResponseHeader("text/html", static_cast<int64_t>(page.size())) + page;
}

Reply EchoCgi(const Query& query) { return Reply::Xml("cgi <" + query.text() + ">"); }
Reply EchoSvc(const Query& query) { return Reply::Json("svc <" + query.text() + ">"); }

class WebServerTest : public testing::WebServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WebServerFixture::SetUp());
    ASSERT_EQ(0, env().MkDirs(www_ + "images/"));
    WriteFile(www_ + "index.html", "<html>console</html>\n");
    WriteFile(www_ + "hello.txt", "hello\n");
    WriteFile(www_ + "images/svc.gif", "GIF89a");
    WriteFile(tmp_ / "secret.txt", "secret");
  }

  std::string FileReply(const char* type, const std::string& body) {
    return ResponseHeader(type, static_cast<int64_t>(body.size())) + body;
  }
  std::string ContentReply(const char* type, const std::string& body, std::string_view extra) {
    return ResponseHeader(type, static_cast<int64_t>(body.size()), extra) + body;
  }

  ScopedRoutes routes_{ConsoleRoutes()};
};

TEST_F(WebServerTest, RequestTypedByteByByteWithBackspaces) {
  StartServer();
  Client c(port_);
  ASSERT_TRUE(c.connected());
  for (char ch : std::string("GEX\bT /hellp\bo.txt HTTP/1.1\r\nHost: 127.0.0.x\b1\r\n\r\n")) {
    c.Send(std::string_view(&ch, 1));
    PauseMs(1);
  }
  EXPECT_EQ(FileReply("text/plain", "hello\n"), c.ReadAll());
  EXPECT_TRUE(c.eof());
}

TEST_F(WebServerTest, BlankLineSplitAcrossSendsStillCompletes) {
  StartServer();
  const std::pair<std::string, std::string> splits[] = {
      {"GET /hello.txt HTTP/1.1\r\n\r", "\n"},
      {"GET /hello.txt HTTP/1.1\r\n", "\r\n"},
      {"GET /hello.txt HTTP/1.1\r", "\n\r\n"},
  };
  for (const auto& [first, second] : splits) {
    Client c(port_);
    c.Send(first);
    PauseMs(30);
    EXPECT_EQ("", c.ReadSome(1, 50)) << "answered before the blank line was complete";
    c.Send(second);
    EXPECT_EQ(FileReply("text/plain", "hello\n"), c.ReadAll()) << ::testing::PrintToString(first);
  }
}

TEST_F(WebServerTest, LineFeedsWithoutCarriageReturnsNeverComplete) {
  StartServer();
  Client c(port_);
  c.Send("GET /hello.txt HTTP/1.1\n\n");
  EXPECT_EQ("", c.ReadAll(300));
  EXPECT_FALSE(c.eof());
  c.Close();
  EXPECT_TRUE(WaitForConsole("httpserver: connection #1 hung up\n"));
}

TEST_F(WebServerTest, SixteenthClientIsTurnedAwayAndTheFifteenStayServed) {
  StartServer();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 15; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(WaitForConsole("httpserver: new connection #" + std::to_string(i + 1) + " from 127.0.0.1\n"));
  }
  Client extra(port_);
  EXPECT_EQ("Too many connections on server, closing connection\n\r", extra.ReadAll());
  EXPECT_TRUE(extra.eof());
  EXPECT_EQ(1u, CountConsole("httpserver: connection limit reached on server\n"));
  for (int i : {0, 14}) {
    clients[i]->Send(Get("/hello.txt"));
    EXPECT_EQ(FileReply("text/plain", "hello\n"), clients[i]->ReadAll()) << "client " << i;
  }
}

TEST_F(WebServerTest, PeerHangingUpHalfWayFreesItsSlot) {
  StartServer();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 15; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(WaitForConsole("httpserver: new connection #" + std::to_string(i + 1)));
  }
  clients[6]->Send("GET /hel");
  clients[6]->Close();
  ASSERT_TRUE(WaitForConsole("httpserver: connection #7 hung up\n"));
  // The freed slot starts empty: the next client's request is read alone.
  Client next(port_);
  ASSERT_TRUE(WaitForConsole("httpserver: new connection #7", 2));
  next.Send(Get("/hello.txt"));
  EXPECT_EQ(FileReply("text/plain", "hello\n"), next.ReadAll());
  EXPECT_EQ(0u, CountConsole("connection limit reached"));
}

TEST_F(WebServerTest, TwoRequestsCompletingInOnePollAreServedInTurn) {
  ManualResetEvent entered, release;
  ScopedContentLookupForTesting hold([&](const std::string&) -> std::optional<ContentAccount> {
    entered.Set();
    release.WaitFor(5000);
    return std::nullopt;
  });
  WriteFile(www_ + "a.txt", "first\n");
  WriteFile(www_ + "b.txt", "second\n");
  StartServer();
  Client a(port_), b(port_), blocker(port_);
  ASSERT_TRUE(WaitForConsole("httpserver: new connection #3"));
  blocker.Send(Get("/content/1/x"));
  ASSERT_TRUE(entered.WaitFor(5000));
  // The server thread is held; both requests arrive before its next poll.
  a.Send(Get("/a.txt"));
  b.Send(Get("/b.txt"));
  PauseMs(50);
  release.Set();
  EXPECT_EQ(InvalidPage("/content/1", 2), blocker.ReadAll());
  EXPECT_EQ(FileReply("text/plain", "first\n"), a.ReadAll());
  EXPECT_EQ(FileReply("text/plain", "second\n"), b.ReadAll());
  std::string console = Console();
  EXPECT_LT(console.find("*opened: '/a.txt'"), console.find("*opened: '/b.txt'"));
}

TEST_F(WebServerTest, RestartEventMovesTheListenerToTheNewBasePort) {
  StartServer();
  Client idle(port_);
  ASSERT_TRUE(WaitForConsole("httpserver: new connection #1"));
  int new_port = testing::FreeLoopbackPort();
  ASSERT_NE(new_port, port_);
  WriteBasePort(new_port);
  restart_.Set();
  ASSERT_TRUE(WaitForConsole(ListeningLine(new_port)));
  EXPECT_FALSE(restart_.IsSet());
  EXPECT_EQ("", idle.ReadAll());
  EXPECT_TRUE(idle.eof()) << "connections on the old port are closed";
  EXPECT_FALSE(Client(port_).connected()) << "the old port no longer listens";
  EXPECT_EQ(FileReply("text/html", "<html>console</html>\n"), Exchange(Get("/"), new_port));
}

// A port held by another program is told once, in words, on the console,
// standard error and the log, however often it is tried; the server
// listens as soon as the port frees, and says so in the log.
TEST_F(WebServerTest, BusyPortIsToldOnceAndRetriedUntilItFrees) {
  PortBlocker blocker(port_);
  ASSERT_TRUE(blocker.ok());
  ServerTimings timings = FastTimings();
  timings.retry_longest_ms = 80;  // 20, 40, 80, 80 ... ms
  ::testing::internal::CaptureStderr();
  StartServer(timings, /*wait_listening=*/false);
  const std::string failure = "WinSock 2.0 Initialized\nHTTP bind() error #" +
                              std::to_string(EADDRINUSE) + "\nHTTP Socket Error\n";
  ASSERT_TRUE(WaitForConsole(failure));
  PauseMs(700);  // a dozen more attempts
  const std::string cause = "Console port " + std::to_string(port_) + " is used by another program";
  blocker.Release();
  ASSERT_TRUE(WaitForConsole(ListeningLine(port_)));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountConsole(failure), 1u) << Console();
  EXPECT_EQ(err, cause + ": the console is closed; trying again in 20 ms, then less often (at least "
                         "every 80 ms).\n");
  const std::string log = ReadFile(tmp_ / "log.txt");
  EXPECT_EQ(testing::Count(log, "Error opening"), 1) << log;
  EXPECT_NE(log.find("\t3\tError opening QRV Vedad eza Zazizud connection: " +
                     std::to_string(EADDRINUSE) + ". " + cause + ": the console is closed;"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\t1\tThe console listens on port " + std::to_string(port_) + " again.\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(FileReply("text/plain", "hello\n"), Exchange(Get("/hello.txt")));
}

// Between attempts (here a minute apart) the server follows what changes:
// a new cause is told at once, a port changed in the settings file or by
// the settings page (the restart event) is tried at once, and a stop ends
// the thread within a poll time-out.
TEST_F(WebServerTest, BetweenAttemptsChangesAndStopsAreSeenAtOnce) {
  PortBlocker blocker(port_);
  ASSERT_TRUE(blocker.ok());
  ServerTimings timings = FastTimings();
  timings.retry_ms = 60000;
  timings.retry_longest_ms = 60000;
  ::testing::internal::CaptureStderr();
  StartServer(timings, /*wait_listening=*/false);
  ASSERT_TRUE(WaitForConsole("HTTP Socket Error\n"));

  WriteBasePort(99999);
  ASSERT_TRUE(WaitForConsole("HTTP bind() error #" + std::to_string(EINVAL) + "\n"));
  WriteBasePort(port_);  // still held: told again, as the cause changed back
  ASSERT_TRUE(WaitForConsole("HTTP Socket Error\n", 3));
  EXPECT_EQ(CountConsole("HTTP Socket Error\n"), 3u);

  blocker.Release();
  restart_.Set();  // as the settings page does after a change of port
  ASSERT_TRUE(WaitForConsole(ListeningLine(port_)));
  EXPECT_FALSE(restart_.IsSet());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::Count(err, "is used by another program"), 2) << err;
  EXPECT_EQ(testing::Count(err, "baseport 99999 is not a port (1 to 65535): the console is closed; "
                                "trying again in 60 s"),
            1)
      << err;

  // Failing again on a held port, then stopped in the middle of a wait.
  const int other = testing::FreeLoopbackPort();
  PortBlocker second(other);
  ASSERT_TRUE(second.ok());
  WriteBasePort(other);
  restart_.Set();
  ASSERT_TRUE(WaitForConsole("HTTP Socket Error\n", 4));
  PauseMs(100);
  const int64_t stop_at = NowMs();
  StopServer();
  EXPECT_LT(NowMs() - stop_at, 2000);
}

TEST(ListenerRetryTest, WaitsGrowToTheLongestAndEachCauseIsToldOnce) {
  ListenerRetry retry(1000, 60000);
  EXPECT_FALSE(retry.failing());
  EXPECT_FALSE(retry.Opened());
  const std::string busy = "Console port 5000 is used by another program";
  int64_t now = 0;
  std::vector<int64_t> waits;
  std::vector<bool> told;
  for (int i = 0; i < 9; ++i) {
    told.push_back(retry.Failed(busy, now));
    waits.push_back(retry.next_attempt_ms() - now);
    EXPECT_FALSE(retry.Due(retry.next_attempt_ms() - 1));
    EXPECT_TRUE(retry.Due(retry.next_attempt_ms()));
    now = retry.next_attempt_ms();
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
  EXPECT_EQ(told, (std::vector<bool>{true, false, false, false, false, false, false, false, false}));
  EXPECT_EQ(retry.failures(), 9);

  // Another cause is told and waits from the start; so is the first again.
  EXPECT_TRUE(retry.Failed("baseport 0 is not a port (1 to 65535)", now));
  EXPECT_EQ(retry.last_wait_ms(), 1000);
  EXPECT_TRUE(retry.Failed(busy, now));
  EXPECT_FALSE(retry.Failed(busy, now));
  EXPECT_EQ(retry.last_wait_ms(), 2000);
  retry.TryNow(now + 5);
  EXPECT_TRUE(retry.Due(now + 5));

  // Open: the recovery is told once; the next failure is told and waits 1 s.
  EXPECT_TRUE(retry.Opened());
  EXPECT_FALSE(retry.Opened());
  EXPECT_TRUE(retry.Failed(busy, now));
  EXPECT_EQ(retry.last_wait_ms(), 1000);
}

TEST(ListenerRetryTest, CausesAreNamedInWords) {
  struct Case {
    ListenerFailure failure;
    const char* text;
  } cases[] = {
      {{"bind", EADDRINUSE, 5000, "", ""}, "Console port 5000 is used by another program"},
      {{"bind", EADDRINUSE, 5000, "127.0.0.1", ""},
       "Console port 5000 on 127.0.0.1 is used by another program"},
      {{"bind", EINVAL, 99999, "", ""}, "baseport 99999 is not a port (1 to 65535)"},
      {{"bind", EINVAL, 0, "", ""}, "baseport 0 is not a port (1 to 65535)"},
      // A text that is no number reads as 0; it is named as it stands.
      {{"bind", EINVAL, 0, "", "abc"}, "baseport 'abc' is not a number (a port is 1 to 65535)"},
      {{"bind", EINVAL, 0, "", "0"}, "baseport 0 is not a port (1 to 65535)"},
      {{"bind", EINVAL, -1, "", ""}, "baseport -1 is not a port (1 to 65535)"},
      {{"bind", EACCES, 80, "", ""},
       "Console port 80 may not be opened: permission denied (ports below 1024 need root)"},
      {{"bind", EACCES, 8080, "", ""}, "Console port 8080 may not be opened: permission denied"},
      {{"bind", EADDRNOTAVAIL, 5000, "192.0.2.7", ""},
       "Console address 192.0.2.7 (console_address) is not an address of this machine"},
      {{"bind", EINVAL, 5000, "console.example", ""},
       "console_address 'console.example' is not an IP address"},
      {{"socket", EMFILE, 5000, "", ""},
       "Console port 5000 cannot be opened: Too many open files (socket() error 24)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ListenerFailureText(c.failure), c.text) << c.text;
}

TEST_F(WebServerTest, FilesAndHandlersAreAnsweredByPath) {
  ScopedRoutes tables(
      {{"xconfig", EchoCgi, [](const Query&) { return false; }},
       {"xaccount", [](const Query& q) { return Reply::Xml("account <" + q.text() + ">"); },
        [](const Query&) { return false; }}},
      {{"xconnection", EchoSvc, [](const Query&) { return false; }}});
  ScopedContentLookupForTesting accounts([&](const std::string& serial) {
    return serial == "123456789" ? std::optional<ContentAccount>({tmp_ / "DATA/", "NET"})
                                 : std::nullopt;
  });
  ASSERT_EQ(0, env().MkDirs(tmp_ / "DATA/NET/"));
  WriteFile(tmp_ / "DATA/Spot One.mp3", "main folder");
  WriteFile(tmp_ / "DATA/NET/Spot One.mp3", "network folder");
  WriteFile(www_ + "empty.txt", "");
  StartServer();
  const std::string index = FileReply("text/html", "<html>console</html>\n");
  const struct {
    std::string request, reply;
  } cases[] = {
      {Get("/"), index},
      {"HEAD / HTTP/1.1\r\n\r\n", index},
      {Get("/xconfig_cgi?cmd=get"), FileReply("text/xml", "cgi <cmd=get>")},
      {Get("/xconnection_svc"), FileReply("application/json", "svc <>")},
      // A path naming two handlers gets both replies, each with its header.
      {Get("/xaccount_xconfig_cgi?q"),
       FileReply("text/xml", "cgi <q>") + FileReply("text/xml", "account <q>")},
      {Get("/empty.txt"), FileReply("text/plain", "")},
      {Get("/images/svc.gif"), ""},
      {Get("/unknown_cgi"), ""},
      {Get("/../secret.txt"), ""},
      {Get("/missing.html"), InvalidPage("/missing.html", 2)},
      {Get("/content/123456789s/Spot%20One.mp3"),
       ContentReply("audio/mpeg", "network folder", "Content-Security-Policy: sandbox\n")},
      {Get("/content/123456789/Spot%20One.mp3"),
       ContentReply("audio/mpeg", "main folder", "Content-Security-Policy: sandbox\n")},
      {Get("/content/123456789/../secret.txt"), ""},
      {Get("/content/123456789/%2e%2e/%2e%2e/secret.txt"), ""},
      {Get("/content/987654321/Spot%20One.mp3"), InvalidPage("/content/987654321", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply, Exchange(c.request)) << c.request;
  }
}

// A delivered page (or a file a browser would sniff as one) opened under
// /content/ cannot act as the console: it comes back as an attachment, in a
// sandbox, with sniffing off. Audio keeps its type for the player.
TEST_F(WebServerTest, DeliveredFilesCannotActAsTheConsole) {
  ScopedContentLookupForTesting accounts([&](const std::string& serial) {
    return serial == "7" ? std::optional<ContentAccount>({tmp_ / "DATA/", "NET"}) : std::nullopt;
  });
  const std::string page = "<html><script>fetch('/xlogs_cgi?purge=true')</script></html>";
  ASSERT_EQ(0, env().MkDirs(tmp_ / "DATA/"));
  WriteFile(tmp_ / "DATA/station_notes.html", page);
  WriteFile(tmp_ / "DATA/notes", page);
  WriteFile(tmp_ / "DATA/spot.mp3", "ID3");
  StartServer();
  const std::string attachment =
      "Content-Security-Policy: sandbox\nContent-Disposition: attachment\n";
  const struct {
    const char* target;
    const char* type;
    std::string extra, body;
  } cases[] = {
      {"/content/7/station_notes.html", "application/octet-stream", attachment, page},
      {"/content/7/notes", "application/octet-stream", attachment, page},
      {"/content/7/spot.mp3", "audio/mpeg", "Content-Security-Policy: sandbox\n", "ID3"},
  };
  for (const auto& c : cases) {
    std::string reply = Exchange(Get(c.target));
    EXPECT_EQ(ContentReply(c.type, c.body, c.extra), reply) << c.target;
    EXPECT_NE(std::string::npos, reply.find("\nX-Content-Type-Options: nosniff\n")) << c.target;
  }
  // The console's own files keep their types (and are never sniffed either).
  EXPECT_EQ(FileReply("text/html", "<html>console</html>\n"), Exchange(Get("/")));
}

TEST_F(WebServerTest, CrossSiteRequestsRunNoChangingHandler) {
  StartServer();
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // One Host header, with the port (a second one would be refused).
  auto Get = [](const std::string& target, const std::string& headers) {
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  ForceFlag().store(false);
  for (std::string hostile : {"Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n",
                              "Origin: http://attacker.example\r\n"}) {
    EXPECT_EQ(InvalidPage("/xaccount_cgi", EACCES),
              Exchange(Get("/xaccount_cgi?cmd=forceload", host + hostile)))
        << hostile;
    EXPECT_FALSE(ForceFlag().load()) << hostile;
  }
  // Reading stays open to other sites; the console's own pages still change state.
  const std::string read = Exchange(Get("/xconfig_cgi?cmd=get", host + "Sec-Fetch-Site: cross-site\r\n"));
  const size_t body = read.find("\r\n\r\n") + 4;
  EXPECT_EQ(read.substr(0, body), ResponseHeader("text/xml", static_cast<int64_t>(read.size() - body)));
  EXPECT_TRUE(read.substr(body).starts_with("<?xml"));
  std::string own = host + "Origin: http://127.0.0.1:" + std::to_string(port_) +
                    "\r\nSec-Fetch-Site: same-origin\r\n";
  const std::string changed = Exchange(Get("/xaccount_cgi?cmd=forceload", own));
  EXPECT_TRUE(changed.starts_with("HTTP/1.1 200 OK\nContent-Type: text/xml\n")) << changed;
  EXPECT_TRUE(ForceFlag().load());
  ForceFlag().store(false);
}

TEST_F(WebServerTest, IdleClientsAreClosedAfterTheRequestTimeOut) {
  testing::FakeMonotonicEnv clock;
  ScopedEnv scoped_clock(&clock);
  ServerTimings timings = FastTimings();
  timings.request_timeout_ms = 300;
  StartServer(timings);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 15; ++i) idle.push_back(std::make_unique<Client>(port_));
  idle[3]->Send("GET /hello.txt HTTP/1.1\r\n");  // started, never finished
  ASSERT_TRUE(WaitForConsole("httpserver: new connection #15"));
  EXPECT_EQ(0u, CountConsole(" timed out\n"));
  clock.AdvanceMs(timings.request_timeout_ms);
  for (auto& c : idle) {
    EXPECT_EQ("", c->ReadAll());
    EXPECT_TRUE(c->eof());
  }
  EXPECT_EQ(15u, CountConsole(" timed out\n"));
  EXPECT_EQ(FileReply("text/plain", "hello\n"), Exchange(Get("/hello.txt")));
  StopServer();  // before the clock goes
}

TEST_F(WebServerTest, HeaderLongerThanTheBufferClosesTheConnection) {
  StartServer();
  auto request_of_size = [](size_t stored) {  // bytes kept before the final LF
    std::string head = "GET /hello.txt HTTP/1.1\r\nX-Pad: ";
    std::string tail = "\r\n\r";
    return head + std::string(stored - head.size() - tail.size(), 'p') + tail + "\n";
  };
  EXPECT_EQ(FileReply("text/plain", "hello\n"), Exchange(request_of_size(1023)));
  Client c(port_);
  c.Send(request_of_size(1024));
  EXPECT_EQ("", c.ReadAll());
  EXPECT_TRUE(c.eof());
  EXPECT_TRUE(WaitForConsole("request too long, closing\n"));
}

TEST_F(WebServerTest, PeerVanishingDuringAFileLeavesTheServerRunning) {
  WriteFile(www_ + "big.mp3", std::string(32 << 20, 'x'));
  StartServer();
  Client c(port_);
  c.Send(Get("/big.mp3"));
  ASSERT_EQ(1000u, c.ReadSome(1000).size());
  c.Abort();
  ASSERT_TRUE(WaitForConsole("HERE IS THE ERROR CONDITION... WTF???\n"));
  EXPECT_TRUE(WaitForConsole("*sent: '/big.mp3'"));
  EXPECT_EQ(FileReply("text/plain", "hello\n"), Exchange(Get("/hello.txt")));
}

// Files whose size the open file reports differently from what reading
// gives (a file that grew or shrank after it was measured; here an Env
// that reports it so), and one whose size cannot be read.
class MismeasuringEnv : public EnvWrapper {
 public:
  MismeasuringEnv() : EnvWrapper(Env::Default()) {}
  int OpenFileBeneath(const std::string& base, const std::string& rel,
                      std::unique_ptr<File>* out) override {
    const int rc = target()->OpenFileBeneath(base, rel, out);
    if (rc != 0) return rc;
    int64_t change = 0;
    int error = 0;
    if (rel == "grew.txt") change = -6;
    if (rel == "shrank.txt") change = 1000;
    if (rel == "unmeasured.txt") error = EIO;
    if (change != 0 || error != 0) {
      *out = std::make_unique<Mismeasured>(std::move(*out), change, error);
    }
    return 0;
  }

 private:
  class Mismeasured : public FileWrapper {
   public:
    Mismeasured(std::unique_ptr<File> inner, int64_t change, int error)
        : FileWrapper(std::move(inner)), change_(change), error_(error) {}
    int Info(FileInfo* info) override {
      if (error_ != 0) return error_;
      const int rc = inner().Info(info);
      info->size += change_;
      return rc;
    }

   private:
    int64_t change_;
    int error_;
  };
};

// The header declares the size the open file has; the body is never longer
// than that: a file that grew since goes out cut at the declared length, one
// that shrank ends early and the connection closes (the peer sees the body
// fall short). A file whose size cannot be read is refused like one that
// cannot be opened.
TEST_F(WebServerTest, AFileBodyKeepsToTheLengthItsHeaderDeclared) {
  MismeasuringEnv mismeasuring;
  ScopedEnv scoped(&mismeasuring);
  WriteFile(www_ + "grew.txt", "the first part, then more\n");
  WriteFile(www_ + "shrank.txt", "short\n");
  WriteFile(www_ + "unmeasured.txt", "never sent\n");
  StartServer();
  EXPECT_EQ(FileReply("text/plain", "the first part, then"), Exchange(Get("/grew.txt")));
  EXPECT_EQ(ResponseHeader("text/plain", 1006) + "short\n", Exchange(Get("/shrank.txt")));
  EXPECT_TRUE(WaitForConsole("******sent: '/shrank.txt' (6 of 1006)\n"));
  EXPECT_EQ(InvalidPage("/unmeasured.txt", EIO), Exchange(Get("/unmeasured.txt")));
  StopServer();  // before the Env goes
}

TEST_F(WebServerTest, PeerThatNeverClosesHoldsTheServerOnlyBriefly) {
  ServerTimings timings = FastTimings();
  timings.drain_ms = 300;
  StartServer(timings);
  Client stubborn(port_);
  stubborn.Send(Get("/hello.txt"));
  EXPECT_EQ(FileReply("text/plain", "hello\n"), stubborn.ReadAll());  // read, never close
  int64_t start = NowMs();
  EXPECT_EQ(FileReply("text/plain", "hello\n"), Exchange(Get("/hello.txt")));
  EXPECT_LT(NowMs() - start, 3000);
}

}  // namespace
}  // namespace doz

// Whether the client is alive and well, as monitoring sees it: /livez and
// /healthz (the worker threads' heartbeats, the accounts' latest cycles),
// who may ask for them, the process and probe metrics, systemd's watchdog,
// and a quiet standard output. The last tests run the real executable and
// check its scrape, the shipped alerting rules and the dashboard with
// Prometheus's own tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "console/console.h"
#include "console/health.h"
#include "inbox/activity.h"
#include "inbox/download.h"
#include "inbox/inbox.h"
#include "inbox/partial_download.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/service_os.h"
#include "serverclient/http_request.h"
#include "service/service.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/raw_http_server.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/wellformed.h"
#include "tests/helpers/world.h"
#include "webserver/access.h"
#include "webserver/dispatch.h"
#include "webserver/routes.h"
#include "webserver/server_progress.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;
namespace fs = std::filesystem;

// The monotonic clock moved by the test; the program's place, so its
// derived folders are the test's own. Everything else is real.
class ProbeEnv : public testing::FakeMonotonicEnv {
 public:
  explicit ProbeEnv(std::string exe) : exe_(std::move(exe)) {}
  std::string ExecutablePath() override { return exe_; }

 private:
  std::string exe_;
};

void WriteAccountStore(const std::string& path, const std::vector<AccountTexts>& accounts) {
  CAcctList list;
  MutexLock lock(list.mutex());
  for (const AccountTexts& texts : accounts) ASSERT_EQ(list.Add(texts), kAccountAdded);
  WriteFile(path, AccountsDocument(list));
}

// The status line and the body of a reply.
struct Reply {
  std::string status_line, body;
};
Reply Split(const std::string& reply) {
  Reply r;
  r.status_line = reply.substr(0, reply.find('\n'));
  const size_t body = reply.find("\r\n\r\n");
  if (body != std::string::npos) r.body = reply.substr(body + 4);
  return r;
}

// The value of the sample `name{labels}` (labels as written, "" for none)
// in a scrape; none when it is not there.
std::optional<double> Sample(const std::string& scrape, const std::string& name,
                             const std::string& labels = "") {
  const std::string start = "\n" + name + (labels.empty() ? "" : "{" + labels + "}") + " ";
  const size_t at = ("\n" + scrape).find(start);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(scrape.c_str() + at + start.size() - 1, nullptr);
}

class ProbesTest : public ::testing::Test {
 protected:
  ProbesTest() : clock_(tmp_.exe()), scoped_(&clock_) {
    Activity().Reset();
    InboxHandshake().heartbeat.Clear();
    ServerHandshake().heartbeat.Clear();
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    // One that ran well, one that has not run in this run but failed
    // before the last start (accounts.xml says so), one that never ran.
    for (const char* serial : {"100", "200", "300"}) {
      EXPECT_EQ(AccountList().Add({.network = "Net A",
                                   .serial = serial,
                                   .server1 = "127.0.0.1:9",
                                   .code = "07",
                                   .contentpath = tmp_ / "content/",
                                   .failedfilecount = std::string(serial) == "200" ? "2" : "0"}),
                kAccountAdded);
    }
  }
  ~ProbesTest() override {
    Activity().Reset();
    InboxHandshake().heartbeat.Clear();
    ServerHandshake().heartbeat.Clear();
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }
  void BeatBoth() {
    InboxHandshake().heartbeat.Beat();
    ServerHandshake().heartbeat.Beat();
  }
  // The whole reply the dispatcher gives `peer` for GET `path`.
  std::string Get(const std::string& path, const std::string& peer = "127.0.0.1",
                  const std::string& host = "127.0.0.1:5000") {
    const RequestPeer from{peer, nullptr, clock_.MonotonicMs(), net::kNoSocket};
    return AnswerText(AnswerRequest(
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", tmp_ / "WWW/", from));
  }

  testing::World tmp_{{.settings = "min_free_mb=0\n"}};
  ProbeEnv clock_;
  ScopedEnv scoped_;
  ScopedRoutes routes_{ConsoleRoutes()};
  ScopedServerProgressForTesting quiet_{[](std::string_view) {}};
};

// /livez follows the threads only; /healthz the threads and every
// account's latest cycle, naming what is wrong. Both answer 503 then, as
// JSON with its length.
TEST_F(ProbesTest, ProbesFollowTheThreadsAndTheAccounts) {
  // Before the threads run: both down, naming them.
  Reply live = Split(Get("/livez"));
  EXPECT_EQ(live.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(live.body,
            "{\"status\":\"stalled\",\"reasons\":[\"the inbox thread is not running\",\"the server "
            "loop is not running\"],\"threads\":[{\"thread\":\"inbox\",\"seconds_since_progress\":"
            "null,\"limit_seconds\":120},{\"thread\":\"server\",\"seconds_since_progress\":null,"
            "\"limit_seconds\":30}]}");

  BeatBoth();
  ActivityBoard& b = Activity();
  b.CycleStarted("100");
  b.CycleEnded("100", true, 0, -1);
  // Account 200 failed before the last start (accounts.xml): not well.
  Reply health = Split(Get("/healthz"));
  EXPECT_EQ(health.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(health.body,
            "{\"status\":\"failing\",\"reasons\":[\"account QRVP-200 failing (2 failed cycles in a "
            "row): the inbox could not be read (before the last start)\"],\"accounts\":[{\"serial\":"
            "\"200\",\"error\":\"the inbox could not be read (before the last start)\","
            "\"failures\":2}],\"threads\":[]}");
  EXPECT_EQ(Get("/livez"), ResponseHeader("application/json", 15) + "{\"status\":\"ok\"}");

  // Its next cycle goes well: all well (300 never ran, and failed nothing).
  b.CycleStarted("200");
  b.CycleEnded("200", true, 0, -1);
  EXPECT_EQ(Get("/healthz"), ResponseHeader("application/json", 15) + "{\"status\":\"ok\"}");

  // 100's cycle fails: /healthz names it and why; /livez does not care.
  b.CycleStarted("100");
  b.Problem("100", "", "cannot connect to 127.0.0.1:9");
  b.CycleEnded("100", false, -1, -1);
  health = Split(Get("/healthz"));
  EXPECT_EQ(health.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(testing::IsValidJson(health.body)) << health.body;
  EXPECT_THAT(health.body, HasSubstr("\"accounts\":[{\"serial\":\"100\",\"error\":\"cannot connect "
                                     "to 127.0.0.1:9\",\"failures\":1}]"));
  EXPECT_THAT(Get("/livez"), StartsWith("HTTP/1.1 200 OK\n"));
  // While its next cycle runs, it still counts as failing.
  b.CycleStarted("100");
  EXPECT_THAT(Split(Get("/healthz")).body, HasSubstr("\"serial\":\"100\""));
  b.CycleEnded("100", true, 0, -1);
  EXPECT_THAT(Get("/healthz"), StartsWith("HTTP/1.1 200 OK\n"));

  // The inbox thread stamps nothing for longer than its limit; the server
  // loop goes on: both probes down, naming the inbox thread only.
  clock_.AdvanceMs(kInboxStallLimitMs + 1000);
  ServerHandshake().heartbeat.Beat();
  for (const char* path : {"/livez", "/healthz"}) {
    const Reply r = Split(Get(path));
    EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable") << path;
    EXPECT_THAT(r.body, HasSubstr("\"the inbox thread made no progress for 121 s (limit 120 s)\""));
    EXPECT_THAT(r.body, HasSubstr("\"threads\":[{\"thread\":\"inbox\",\"seconds_since_progress\":"
                                  "121,\"limit_seconds\":120}]"));
  }
  // Just within its limit again; the server loop silent for 31 s.
  InboxHandshake().heartbeat.Beat();
  clock_.AdvanceMs(kServerStallLimitMs + 1000);
  EXPECT_THAT(Split(Get("/livez")).body,
              HasSubstr("\"reasons\":[\"the server loop made no progress for 31 s (limit 30 s)\"]"));
  BeatBoth();
  EXPECT_THAT(Get("/livez"), StartsWith("HTTP/1.1 200 OK\n"));
  EXPECT_THAT(Get("/healthz"), StartsWith("HTTP/1.1 200 OK\n"));
}

// Other machines get exactly the two probes without a password (no
// password is set here, so everything else is refused with 403); the
// probes are routes, never files, and the Host rule still holds.
TEST_F(ProbesTest, OnlyTheTwoProbesAnswerOtherMachinesWithoutAPassword) {
  BeatBoth();
  Activity().CycleStarted("200");  // its failure before the last start is over
  Activity().CycleEnded("200", true, 0, -1);
  WriteFile(tmp_ / "WWW/healthz", "a file");
  WriteFile(tmp_ / "WWW/livez.html", "a file");
  const std::string remote = "198.18.7.2";
  EXPECT_EQ(Get("/healthz", remote), ResponseHeader("application/json", 15) + "{\"status\":\"ok\"}");
  EXPECT_EQ(Get("/livez", remote), ResponseHeader("application/json", 15) + "{\"status\":\"ok\"}");
  EXPECT_EQ(Get("/healthz"), ResponseHeader("application/json", 15) + "{\"status\":\"ok\"}");
  for (const char* path : {"/metrics", "/healthz/", "/HEALTHZ", "/livez.html", "//healthz",
                           "/healthz/../index.html", "/", "/xstatus_svc"}) {
    EXPECT_EQ(Get(path, remote), ReplyBytes(NoPasswordReply())) << path;
  }
  // A name the Host rule refuses gets a 4xx on every route monitoring
  // reads, from any machine; other paths keep the Invalid Request page.
  for (const char* path : {"/healthz", "/livez", "/metrics"}) {
    for (const std::string& peer : {remote, std::string("127.0.0.1")}) {
      const std::string refused = Get(path, peer, "attacker.example");
      EXPECT_THAT(refused, StartsWith("HTTP/1.1 421 Misdirected Request\n")) << path << peer;
      EXPECT_THAT(refused, HasSubstr("Invalid Request")) << path << peer;
    }
  }
  EXPECT_THAT(Get("/", "127.0.0.1", "attacker.example"), StartsWith("HTTP/1.1 200 OK\n"));
  // Without the route (a table without the probes), the gate stays shut.
  {
    ScopedRoutes none{RouteTable()};
    EXPECT_EQ(Get("/healthz", remote), ReplyBytes(NoPasswordReply()));
  }
  // A failing account is told to other machines as well, by its place in
  // the list, its state and a reason from a fixed list: no serial, no
  // server's address, no server's words. This machine reads them all.
  Activity().CycleStarted("300");
  Activity().Problem("300", "", "server 127.0.0.1:9 answered 500",
                     {ProblemCause::Kind::kServerFault, "127.0.0.1:9"});
  Activity().CycleEnded("300", false, -1, -1);
  const Reply stranger = Split(Get("/healthz", remote));
  EXPECT_EQ(stranger.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(stranger.body,
            "{\"status\":\"failing\",\"reasons\":[\"account 3 failing (1 failed cycle in a row): "
            "content server answered with an error\"],\"accounts\":[{\"account\":3,\"state\":"
            "\"failing\",\"reason\":\"content server answered with an error\",\"failures\":1}],"
            "\"threads\":[]}");
  EXPECT_THAT(Get("/healthz"), HasSubstr("{\"serial\":\"300\",\"error\":\"server 127.0.0.1:9 "
                                         "answered 500\",\"failures\":1}"));
  // Credentials sent with a probe are checked as anywhere else.
  EXPECT_EQ(Get("/healthz", remote, "127.0.0.1:5000\r\nAuthorization: Basic eDp5"),
            ReplyBytes(NoPasswordReply()));
}

// /metrics: whether each account is up and each thread makes progress, and
// the process's own figures under the standard names, in units the
// standard gives (bytes, seconds since 1970, descriptors).
TEST_F(ProbesTest, MetricsTellTheProbesAndTheProcess) {
  BeatBoth();
  Activity().CycleStarted("100");
  Activity().Problem("100", "", "cannot connect to 127.0.0.1:9");
  Activity().CycleEnded("100", false, -1, -1);
  clock_.AdvanceMs(kInboxStallLimitMs + 500);
  ServerHandshake().heartbeat.Beat();

  auto scrape = [] { return xmetrics("").body; };
  const std::string before = scrape();
  for (const auto& [serial, up] : {std::pair{"100", 0.0}, {"200", 0.0}, {"300", 1.0}}) {
    EXPECT_EQ(Sample(before, "dozurav_account_up",
                     "account=\"QRVP-" + std::string(serial) + "\",network=\"Net A\""),
              up)
        << serial;
  }
  EXPECT_EQ(Sample(before, "dozurav_thread_stalled", "thread=\"inbox\""), 1);
  EXPECT_EQ(Sample(before, "dozurav_thread_stalled", "thread=\"server\""), 0);
  EXPECT_EQ(Sample(before, "dozurav_thread_progress_age_seconds", "thread=\"inbox\""), 120.5);
  EXPECT_THAT(before, HasSubstr("\n# TYPE process_cpu_seconds_total counter\n"));
  // Served as the Prometheus text format, with its length.
  const std::string served = Get("/metrics");
  EXPECT_THAT(served, StartsWith("HTTP/1.1 200 OK\nContent-Type: text/plain; version=0.0.4; "
                                 "charset=utf-8\nContent-Length: "));
  EXPECT_THAT(served, HasSubstr("\r\n\r\n# HELP dozurav_build_info "));

  // 64 MiB touched, ten more descriptors, 0.3 s more CPU.
  std::vector<char> memory(64 << 20);
  for (size_t i = 0; i < memory.size(); i += 4096) memory[i] = 1;
  int fds[10];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Spins until the process has used 0.3 s more CPU (as the C library
  // counts it), for at most 20 s on a busy machine.
  const std::clock_t cpu_start = std::clock();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  volatile uint64_t spin = 0;
  while (std::clock() - cpu_start < CLOCKS_PER_SEC * 3 / 10 &&
         std::chrono::steady_clock::now() < give_up) {
    spin = spin + 1;
  }
  const double spun = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  ASSERT_GE(spun, 0.3);
  const std::string after = scrape();
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(*Sample(after, "process_open_fds") - *Sample(before, "process_open_fds"), 10);
  EXPECT_GE(*Sample(after, "process_resident_memory_bytes") -
                *Sample(before, "process_resident_memory_bytes"),
            60.0 * (1 << 20));
  const double cpu = *Sample(after, "process_cpu_seconds_total") -
                     *Sample(before, "process_cpu_seconds_total");
  EXPECT_GE(cpu, spun - 0.05);
  EXPECT_LE(cpu, spun + 1.0);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(Sample(after, "process_max_fds"), static_cast<double>(limit.rlim_cur));
  // The test process started a moment ago, not at the boot or in 1970.
  const double started = *Sample(after, "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  EXPECT_GE(started, now - 600);

  if (!FileExists("/usr/bin/promtool")) {
    GTEST_SKIP() << "promtool is missing (scripts/setup installs the prometheus package)";
  }
  WriteFile(tmp_ / "metrics.txt", after);
  std::string output;
  int status = -1;
  ASSERT_EQ(0, env().RunAndWait({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + tmp_ / "metrics.txt"},
                                &output, &status));
  EXPECT_EQ(0, status) << output;
}

// A long download stamps the thread's heartbeat with every piece that
// arrives, so a thread in a download never looks stalled: a minute passes
// on the clock between pieces, and each piece finds the stamp fresh.
TEST_F(ProbesTest, ADownloadStampsTheHeartbeatWithEveryPiece) {
  testing::RawHttpServer server;
  server.Push({testing::HttpReply(200, "OK", std::string(6 * HTTPRequest::kChunkSize, 'x'))});
  class MinutePerPiece : public TransferObserver {
   public:
    MinutePerPiece(ProbeEnv& clock, Heartbeat& heartbeat) : clock_(clock), heartbeat_(heartbeat) {}
    void Begin(const std::string&, int64_t) override {}
    void Bytes(int64_t, int64_t) override {
      ages.push_back(heartbeat_.AgeMs(clock_.MonotonicMs()).value_or(-1));
      clock_.AdvanceMs(60'000);
    }
    void End(const DownloadResult&) override {}
    std::vector<int64_t> ages;

   private:
    ProbeEnv& clock_;
    Heartbeat& heartbeat_;
  } observer(clock_, InboxHandshake().heartbeat);
  std::atomic<bool> stop{false};
  RequestScope scope(&stop, &InboxHandshake().heartbeat);
  HTTPRequest request;
  DownloadOptions limits = DownloadOptions::MoveMode();
  limits.observer = &observer;
  PartialDownload download(ContentFolder(tmp_.path()), "spot.mp3", limits);
  EXPECT_TRUE(download.Fetch(request, server.host(), "/spot.mp3"));
  EXPECT_GE(observer.ages.size(), 3u);
  for (int64_t age : observer.ages) EXPECT_EQ(age, 0);
}

// The unit asks for the watchdog; the client takes the time-out systemd
// hands over, and only when it is meant for this process.
TEST(WatchdogTest, TheUnitAsksForItAndTheClientReadsItsTimeOut) {
  EXPECT_THAT(UnitFileText("/opt/QRV/BIN/dozurav"), HasSubstr("\nWatchdogSec=300\n"));
  const std::string own = std::to_string(::getpid());
  struct Case {
    const char* usec;
    std::string pid;
    std::optional<int64_t> ms;
  } cases[] = {
      {nullptr, "", std::nullopt},        {"300000000", "", 300'000},
      {"2000000", own, 2'000},            {"2000000", own + "1", std::nullopt},
      {"0", "", std::nullopt},            {"-5", "", std::nullopt},
      {"3 s", "", std::nullopt},          {"500", "", 1},
  };
  for (const Case& c : cases) {
    testing::ScopedEnvVar usec("WATCHDOG_USEC", c.usec);
    testing::ScopedEnvVar pid("WATCHDOG_PID", c.pid.empty() ? nullptr : c.pid.c_str());
    EXPECT_EQ(ServiceWatchdogMs(), c.ms) << (c.usec ? c.usec : "(unset)") << " " << c.pid;
  }
}

// A datagram socket playing systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() < sizeof addr.sun_path) std::copy(path.begin(), path.end(), addr.sun_path);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // The next datagram within `ms`; none when none came.
  std::optional<std::string> Next(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Waits up to `ms` for `message`; what came before it is dropped.
  bool WaitFor(const std::string& message, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (Next(100) == message) return true;
    }
    return false;
  }
  // Everything that came within `ms`.
  std::vector<std::string> Collect(int ms) {
    std::vector<std::string> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (auto m = Next(50)) got.push_back(*m);
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
};

std::string Console(int port, const std::string& path) { return testing::LoopbackGet(port, path); }

// The whole service in this process, under a fake notify socket and a
// watchdog time-out of 400 ms: READY=1, then WATCHDOG=1 while both threads
// make progress. The inbox thread's heartbeat held and the clock moved past
// its limit: the probes go down and the pings stop (and the log says why);
// released, the pings come back.
TEST(WatchdogTest, PingsOnlyWhileBothThreadsMakeProgress) {
  testing::World tmp({.open_log = false});  // the service opens it
  const int port = testing::FreeLoopbackPort();
  tmp.WriteSettings("final_file_path=" + tmp / "DATA/" + "\nbaseport=" + std::to_string(port) +
                    "\nconsole_address=127.0.0.1\n");
  ProbeEnv clock(tmp.exe());
  ScopedEnv scoped(&clock);
  NotifySocket notify(tmp / "notify.sock");
  ASSERT_TRUE(notify.ok());
  testing::ScopedEnvVar socket_var("NOTIFY_SOCKET", (tmp / "notify.sock").c_str());
  testing::ScopedEnvVar watchdog_var("WATCHDOG_USEC", "400000");
  ScopedServerProgressForTesting quiet{[](std::string_view) {}};

  std::thread service([] { ServiceHostMain({}); });
  struct StopAtEnd {
    std::thread& t;
    ~StopAtEnd() {
      InboxHandshake().heartbeat.PauseForTesting(false);
      ServiceStop();
      t.join();
    }
  } stop_at_end{service};

  EXPECT_TRUE(notify.WaitFor("READY=1", 10000));
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5000));
  ASSERT_TRUE(WaitUntil(5000, [&] { return Console(port, "/livez").starts_with("HTTP/1.1 200 OK\n"); }));
  EXPECT_THAT(Console(port, "/healthz"), StartsWith("HTTP/1.1 200 OK\n"));

  InboxHandshake().heartbeat.PauseForTesting(true);
  clock.AdvanceMs(kInboxStallLimitMs + 5000);
  notify.Collect(600);  // a look that began before the move may still ping
  const std::vector<std::string> while_stalled = notify.Collect(2000);
  EXPECT_THAT(while_stalled, Not(::testing::Contains("WATCHDOG=1")));
  // The server loop has stamped again since: only the inbox thread is named.
  const Reply live = Split(Console(port, "/livez"));
  EXPECT_EQ(live.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_THAT(live.body, HasSubstr("\"reasons\":[\"the inbox thread made no progress for 12"));
  EXPECT_THAT(Console(port, "/healthz"), StartsWith("HTTP/1.1 503 Service Unavailable\n"));
  EXPECT_THAT(ReadFile(tmp / "log.txt"),
              HasSubstr("\t3\tThe inbox thread made no progress for 12"));
  EXPECT_THAT(ReadFile(tmp / "log.txt"),
              HasSubstr("(limit 120 s): the service manager is no longer told the client is alive "
                        "and restarts it unless the thread goes on.\r\n"));

  // The thread stamps again at its next step (2 s at most): pings resume.
  InboxHandshake().heartbeat.PauseForTesting(false);
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5000));
  EXPECT_THAT(Console(port, "/livez"), StartsWith("HTTP/1.1 200 OK\n"));
  EXPECT_THAT(ReadFile(tmp / "log.txt"), HasSubstr("\t1\tThe inbox thread makes progress again.\r\n"));
}

// ---- The real executable ---------------------------------------------------------------

// The client copied into <tmp>/BIN/ (its store in <tmp>/WWW/), with one
// account whose server nobody listens on, so its first cycle fails.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    fs::create_directories(tmp_ / "content");
    tmp_.InstallExecutable(DOZ_BINARY);
    // The console's start page, from the source tree.
    fs::copy_file(std::string(DOZ_SOURCE_DIR) + "/www/index.html", tmp_ / "WWW/index.html");
    port_ = testing::FreeLoopbackPort();
    dead_port_ = testing::FreeLoopbackPort();
    WriteAccountStore(tmp_ / "WWW/accounts.xml",
                      {{.network = "Net A", .serial = "100200300",
                        .server1 = "127.0.0.1:" + std::to_string(dead_port_), .code = "01AB",
                        .contentpath = tmp_ / "content/"}});
  }
  ~ClientTest() override { Stop(); }
  void WriteSettings(const std::string& extra) {
    tmp_.WriteSettings("final_file_path=" + (tmp_ / "DATA/") + "\nbaseport=" + std::to_string(port_) +
                       "\nconsole_address=127.0.0.1\nmin_free_mb=0\nnulligate_encryption=true\n" + extra);
  }
  void Start(const std::vector<std::string>& args,
             std::vector<std::pair<std::string, std::string>> env_changes = {}) {
    std::vector<std::string> argv{exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (auto& change : tmp_.ChildEnvironment()) env_changes.push_back(std::move(change));
    child_ = std::make_unique<testing::ChildProcess>();
    ASSERT_TRUE(child_->Start(argv, env_changes, out_));
    ASSERT_TRUE(WaitUntil(20000, [&] { return !Console(port_, "/livez").empty(); }))
        << ReadFile(out_);
  }
  void Stop() {
    if (!child_) return;
    child_->Signal(SIGTERM);
    int status = -1;
    EXPECT_TRUE(child_->WaitExit(20000, &status));
    child_.reset();
  }
  std::string Get(const std::string& path) { return Console(port_, path); }
  std::string exe() const { return tmp_.exe(); }

  testing::World tmp_{{.open_log = false}};  // the client's own log
  std::string out_ = tmp_ / "out.txt";
  int port_ = 0, dead_port_ = 0;
  std::unique_ptr<testing::ChildProcess> child_;
};

// Console requests make no lines on standard output unless show_trace or
// -verbose asks for them; a refused request always does.
TEST_F(ClientTest, StandardOutputCarriesRequestLinesOnlyWhenAskedFor) {
  struct Case {
    const char* what;
    std::string settings;
    std::vector<std::string> args;
    bool lines;
  } cases[] = {
      {"plain -debug", "", {"-debug"}, false},
      {"show_trace=1", "show_trace=1\n", {"-debug"}, true},
      {"-verbose", "", {"-debug", "-verbose"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSettings(c.settings);
    Start(c.args);
    for (const char* path : {"/", "/xstatus_svc", "/xmlout_cgi", "/metrics", "/healthz"}) {
      EXPECT_THAT(Get(path), StartsWith("HTTP/1.1 ")) << path;
    }
    // Another site's name is refused, and said so.
    testing::LoopbackClient client(port_);
    client.Send("GET /xstatus_svc HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    EXPECT_THAT(client.ReadAll(), HasSubstr("Invalid Request"));
    ASSERT_TRUE(WaitUntil(5000, [&] {
      return ReadFile(out_).find("Refused request for host <attacker.example>") != std::string::npos;
    })) << ReadFile(out_);
    Stop();
    const std::string out = ReadFile(out_);
    for (const char* line : {"httpserver: new connection #", "Requested <", "Requested SVC <",
                             "*opened: '/index.html'", "*sent: '/index.html'"}) {
      EXPECT_EQ(out.find(line) != std::string::npos, c.lines) << line << "\n" << out;
    }
    EXPECT_THAT(out, HasSubstr("HTTP Server open on port " + std::to_string(port_)));
    // -debug says where the console is.
    EXPECT_THAT(out, HasSubstr("\nConsole: http://127.0.0.1:" + std::to_string(port_) + "/\n"));
  }
}

// Under a fake notify socket and watchdog: READY=1 and WATCHDOG=1 while
// the account fails; /healthz names the account and the cause, /livez is
// up; the scrape passes promtool, and so do the shipped rules and the
// dashboard's expressions, which name only metrics the scrape holds.
TEST_F(ClientTest, ProbesScrapeAndMonitoringFilesAgainstTheRealClient) {
  WriteSettings("");
  NotifySocket notify(tmp_ / "notify.sock");
  ASSERT_TRUE(notify.ok());
  Start({}, {{"NOTIFY_SOCKET", tmp_ / "notify.sock"}, {"WATCHDOG_USEC", "1000000"}});
  EXPECT_TRUE(notify.WaitFor("READY=1", 10000));
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5000));

  Reply health;
  ASSERT_TRUE(WaitUntil(20000, [&] {
    health = Split(Get("/healthz"));
    return health.status_line == "HTTP/1.1 503 Service Unavailable";
  })) << health.status_line << health.body << "\n" << ReadFile(tmp_ / "log.txt");
  EXPECT_THAT(health.body,
              HasSubstr("\"accounts\":[{\"serial\":\"100200300\",\"error\":\"cannot connect to "
                        "127.0.0.1:" + std::to_string(dead_port_) + "\""));
  EXPECT_THAT(Get("/livez"), StartsWith("HTTP/1.1 200 OK\n"));
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5000)) << "a failing account does not stop the pings";

  const std::string metrics = Get("/metrics");
  const std::string scrape = metrics.substr(metrics.find("\r\n\r\n") + 4);
  EXPECT_EQ(Sample(scrape, "dozurav_account_up", "account=\"QRVP-100200300\",network=\"Net A\""), 0);
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_cpu_seconds_total", "process_start_time_seconds"}) {
    EXPECT_TRUE(Sample(scrape, name)) << name;
  }
  Stop();

  if (!FileExists("/usr/bin/promtool")) {
    GTEST_SKIP() << "promtool is missing (scripts/setup installs the prometheus package)";
  }
  WriteFile(tmp_ / "scrape.txt", scrape);
  const std::string monitoring = std::string(DOZ_SOURCE_DIR) + "/packaging/monitoring/";
  const std::string tests = std::string(DOZ_SOURCE_DIR) + "/tests/monitoring/";
  for (const std::string& command :
       {"/usr/bin/promtool check metrics < " + tmp_ / "scrape.txt",
        "/usr/bin/promtool check rules " + monitoring + "alerts.yml",
        "/usr/bin/promtool test rules " + tests + "alerts_test.yml",
        "python3 " + tests + "check_dashboard.py " + monitoring + "dozurav-dashboard.json " +
            monitoring + "alerts.yml " + tmp_ / "scrape.txt"}) {
    std::string output;
    int status = -1;
    ASSERT_EQ(0, env().RunAndWait({"/bin/sh", "-c", command}, &output, &status));
    EXPECT_EQ(0, status) << command << "\n" << output;
  }
}

}  // namespace
}  // namespace doz

// Hostile console clients against the real web server thread: peers that
// hold every connection slot, a peer that sends one byte at a time, and
// requests no browser would send. Each gets a defined answer or a closed
// connection, and a real request is served again as soon as a slot frees.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/descriptors.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/server_fixture.h"
#include "tests/helpers/test_util.h"
#include "webserver/content_lookup.h"
#include "webserver/dispatch.h"
#include "webserver/http_server.h"
#include "webserver/server_progress.h"

namespace doz {
namespace {

using testing::LoopbackClient;
using namespace std::string_literals;

constexpr int64_t kRequestTimeoutMs = 1500;  // the product's 30 s, shortened

std::string HelloReply() { return ResponseHeader("text/plain", 6) + "hello\n"; }

class WebServerHostileTest : public testing::WebServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WebServerFixture::SetUp());
    testing::WriteFile(www_ + "hello.txt", "hello\n");

    ServerTimings t;
    t.retry_ms = 20;
    t.poll_timeout_ms = 50;
    t.request_timeout_ms = kRequestTimeoutMs;
    t.drain_ms = 200;
    ASSERT_NO_FATAL_FAILURE(StartServer(t, /*wait_listening=*/false));
    ASSERT_TRUE(WaitForConsole("HTTP Server open on port " + std::to_string(port_)));
  }

  static std::string InvalidPage(std::string_view path, int error) {
    const std::string page = "<HTML>\n<BODY>\n<H1>Invalid Request " + std::string(path) +
                             ". Error " + std::to_string(error) + ".</H1>\n</BODY>\n</HTML>\n";
    return ResponseHeader("text/html", static_cast<int64_t>(page.size())) + page;
  }
};

// Fourteen idle peers and one that sends a byte every 50 ms take all fifteen
// slots. A real client is turned away with the server's message while they
// hold them; once the request time-out closes them (the slow sender too,
// though it never stopped sending) the real request is served.
TEST_F(WebServerHostileTest, IdlePeersAndASlowSenderLoseTheirSlotsAtTheTimeOut) {
  std::vector<std::unique_ptr<LoopbackClient>> idle;
  for (int i = 0; i < 14; ++i) {
    idle.push_back(std::make_unique<LoopbackClient>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  LoopbackClient slow(port_);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(WaitForConsole("httpserver: new connection #15 from 127.0.0.1\n"));

  std::atomic<bool> stop_sending{false};
  std::atomic<int> bytes_sent{0};
  std::thread sender([&] {
    const std::string request = "GET /hello.txt HTTP/1.1\r\nX-Slow: " + std::string(600, 'z');
    // One byte every 50 ms, for at most three time-outs' worth of bytes.
    for (size_t i = 0; i < request.size() && !stop_sending.load(); ++i) {
      if (!slow.Send(std::string_view(&request[i], 1))) break;
      ++bytes_sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  LoopbackClient turned_away(port_);
  EXPECT_EQ("Too many connections on server, closing connection\n\r", turned_away.ReadAll());
  EXPECT_TRUE(turned_away.eof());

  // All fifteen are closed by the time-out, the slow sender included.
  EXPECT_TRUE(WaitForConsole(" timed out\n", 15, static_cast<int>(kRequestTimeoutMs) + 5000));
  EXPECT_EQ("", slow.ReadAll());
  EXPECT_TRUE(slow.eof()) << "the slow sender's connection was closed";
  stop_sending.store(true);
  sender.join();
  EXPECT_GT(bytes_sent.load(), 5) << "the slow sender was sending while it held its slot";
  for (auto& c : idle) {
    EXPECT_EQ("", c->ReadAll());
    EXPECT_TRUE(c->eof());
  }
  EXPECT_EQ(HelloReply(), Exchange("GET /hello.txt HTTP/1.1\r\n\r\n"));
}

// Requests no browser sends: each is answered with a defined reply or the
// connection is closed without one, and the server goes on serving.
TEST_F(WebServerHostileTest, MalformedRequestsGetADefinedAnswerOrAClose) {
  const std::string long_name(1000, 'a');
  const struct {
    const char* what;
    std::string request;
    std::string reply;  // "" : closed without an answer
  } cases[] = {
      {"header over the buffer limit",
       "GET /hello.txt HTTP/1.1\r\nX-Big: " + std::string(4000, 'b') + "\r\n\r\n", ""},
      {"path of 5,000 bytes", "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\n\r\n", ""},
      {"path too long for a file name", "GET /" + long_name + " HTTP/1.1\r\n\r\n",
       InvalidPage("/" + long_name, ENAMETOOLONG)},
      {"request line without a space", "GET\r\n\r\n", InvalidPage("", ENOENT)},
      {"NUL byte ends the request line", "GET /hello.txt\0 HTTP/1.1\r\n\r\n"s,
       HelloReply()},
      {"NUL byte at the start of the request", "\0GET /hello.txt HTTP/1.1\r\n\r\n"s,
       ""},
      {"NUL byte in the path", "GET /hel\0lo.txt HTTP/1.1\r\n\r\n"s,
       InvalidPage("/hel", ENOENT)},
      {"control byte in the path", "GET /hel\x01lo.txt HTTP/1.1\r\n\r\n",
       InvalidPage("/hel\x01lo.txt", EINVAL)},
      {"binary garbage", "\x16\x03\x01\xff\xfe garbage\r\n\r\n"s,
       InvalidPage("garbage", ENOENT)},
      {"two Host headers", "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n",
       InvalidPage("/hello.txt", EACCES)},
      {"two Host headers naming this machine",
       "GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: localhost\r\n\r\n",
       InvalidPage("/hello.txt", EACCES)},
      {"a name after a bracketed address", "GET /hello.txt HTTP/1.1\r\nHost: [::1].attacker.example\r\n\r\n",
       InvalidPage("/hello.txt", EACCES)},
      {"a bracketed address and its port", "GET /hello.txt HTTP/1.1\r\nHost: [::1]:5000\r\n\r\n",
       HelloReply()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    EXPECT_EQ(c.reply, client.ReadAll());
    EXPECT_TRUE(client.eof()) << "the connection is closed after the answer";
    EXPECT_EQ(HelloReply(), Exchange("GET /hello.txt HTTP/1.1\r\n\r\n"));
  }
}

int64_t CpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Out of descriptors while a connection waits: accept() fails with EMFILE
// and the connection stays queued, so the listener stays readable. The
// server rests it 100 ms at a time instead of polling it again at once (a
// spinning thread burns a core and printed one line per round), tells the
// failure once, serves the connection it already has meanwhile, and takes
// the waiting one once descriptors are free again.
TEST_F(WebServerHostileTest, OutOfDescriptorsTheListenerRestsInsteadOfSpinning) {
  if (testing::kSanitizedBuild) GTEST_SKIP() << testing::kSanitizedSkip;
  LoopbackClient open_before(port_);
  ASSERT_TRUE(WaitForConsole("httpserver: new connection #1 from"));
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    testing::NoMoreDescriptors used_up;
    ASSERT_TRUE(used_up.ok());
    // Complete in the listener's queue; the server cannot take it.
    ASSERT_EQ(0, ::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    ASSERT_TRUE(WaitForConsole("httpserver: accept() failed (error 24), pausing\n"));
    const int64_t cpu_before = CpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(CpuMs() - cpu_before, 300) << "the server thread spun on the listener";
    // The connection it already had is served (an answer that needs no
    // descriptor).
    open_before.Send("GET\r\n\r\n");
    EXPECT_EQ(InvalidPage("", ENOENT), open_before.ReadAll());
    std::lock_guard<std::mutex> lock(mu_);
    EXPECT_EQ(1, testing::Count(console_, "accept() failed")) << "told once, not once per round";
  }
  const std::string request = "GET /hello.txt HTTP/1.1\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()),
            ::send(waiting, request.data(), request.size(), MSG_NOSIGNAL));
  std::string reply;
  char buf[4096];
  for (int round = 0; round < 100; ++round) {
    pollfd p{waiting, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(waiting, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(waiting);
  EXPECT_EQ(HelloReply(), reply);
  EXPECT_NE(std::string::npos,
            testing::ReadFile(tmp_ / "log.txt").find("\t1\tThe console takes new connections again.\r\n"));
}

// ---- Peers that would stall the server thread ---------------------------------------

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The server with the product's slot takeover age (5 s), a request time-out
// that does not interfere, and a short stall limit. Its time-outs follow a
// monotonic clock the test moves, so no test waits them out in real time.
class FloodTest : public testing::WebServerFixture {
 protected:
  static constexpr int64_t kStallMs = 3000;  // the product's 10 s, shortened

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WebServerFixture::SetUp());
    ASSERT_EQ(0, env().MkDirs(tmp_ / "DATA/"));
    testing::WriteFile(www_ + "hello.txt", "hello\n");
    testing::WriteFile(tmp_ / "DATA/big.mp3", std::string(16 << 20, 'x'));
    ServerTimings t;
    t.retry_ms = 20;
    t.poll_timeout_ms = 50;
    t.request_timeout_ms = 60000;
    t.send_stall_ms = kStallMs;
    ASSERT_NO_FATAL_FAILURE(StartServer(t, /*wait_listening=*/false));
    ASSERT_TRUE(testing::WaitUntil(5000, [this] { return Printed("HTTP Server open on port"); }));
  }
  int CountPrinted(std::string_view needle) { return static_cast<int>(CountConsole(needle)); }
  // A real request, timed: the reply and how long it took.
  std::pair<std::string, int64_t> TimedHello() {
    int64_t start = NowMs();
    LoopbackClient c(port_);
    EXPECT_TRUE(c.connected());
    c.Send("GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string reply = c.ReadAll(15000);
    return {reply, NowMs() - start};
  }

  testing::FakeMonotonicEnv clock_;
  ScopedEnv scoped_clock_{&clock_};
  ScopedContentLookupForTesting accounts_{[this](const std::string& serial) {
    return serial == "1" ? std::optional<ContentAccount>({tmp_ / "DATA/", "NET"}) : std::nullopt;
  }};
};

// A peer that asks for a 16 MB file and reads none of it holds nothing up:
// the file goes out as the peer reads, beside every other connection, and
// the peer is dropped once it has taken nothing for the stall limit.
TEST_F(FloodTest, APeerThatNeverReadsABigFileHoldsNothingUp) {
  LoopbackClient stuck(port_);
  ASSERT_TRUE(stuck.connected());
  stuck.Send("GET /content/1/big.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil(5000, [this] { return Printed("*opened: '/content/1'"); }));
  for (int i = 0; i < 3; ++i) {
    auto [reply, ms] = TimedHello();
    EXPECT_EQ(HelloReply(), reply);
    // "Within a second", with room for a loaded machine under a sanitizer;
    // a server that waited for the peer would wait the whole stall limit.
    EXPECT_LT(ms, 2000) << "a request waited for the stuck peer";
  }
  EXPECT_FALSE(Printed("took nothing for 3 s, dropped"));
  clock_.AdvanceMs(kStallMs);
  EXPECT_TRUE(testing::WaitUntil(5000, [this] { return Printed("took nothing for 3 s, dropped"); }));
  EXPECT_TRUE(Printed("HERE IS THE ERROR CONDITION... WTF???\n"));
  EXPECT_TRUE(Printed("*sent: '/content/1' ("));
  std::string got = stuck.ReadAll(5000);
  EXPECT_TRUE(stuck.eof());
  EXPECT_LT(got.size(), size_t{16} << 20) << "the dropped peer did not get the whole file";
}

// A big file and a small one asked for at once: both go out whole.
TEST_F(FloodTest, ABigFileAndASmallOneBothGoOutWhole) {
  LoopbackClient slow(port_);
  slow.Send("GET /content/1/big.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string head = ResponseHeader("audio/mpeg", 16 << 20, "Content-Security-Policy: sandbox\n");
  EXPECT_EQ(HelloReply(), TimedHello().first);
  std::string body = slow.ReadAll(30000);
  EXPECT_TRUE(slow.eof());
  EXPECT_EQ(head.size() + (size_t{16} << 20), body.size());
  EXPECT_TRUE(body.starts_with(head));
  EXPECT_TRUE(Printed("*sent: '/content/1' (16777216 of 16777216)"));
}

// Fifteen fresh partial requests fill the table: the sixteenth connection
// is turned away as ever. Once they are 5 s old, a new connection takes the
// oldest one's slot and is answered at once. Fifteen peers that read their
// answers and never close hold no slot at all.
TEST_F(FloodTest, PartialRequestsYieldTheirSlotsOnceTheyAreFiveSecondsOld) {
  std::vector<std::unique_ptr<LoopbackClient>> stubborn;
  for (int i = 0; i < 15; ++i) {
    stubborn.push_back(std::make_unique<LoopbackClient>(port_));
    stubborn.back()->Send("GET /hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (auto& c : stubborn) EXPECT_EQ(HelloReply(), c->ReadAll(5000));
  // They never close; answered connections hold no slot.
  auto [first, first_ms] = TimedHello();
  EXPECT_EQ(HelloReply(), first);
  EXPECT_LT(first_ms, 2000);

  std::vector<std::unique_ptr<LoopbackClient>> partial;
  for (int i = 0; i < 15; ++i) {
    partial.push_back(std::make_unique<LoopbackClient>(port_));
    partial.back()->Send("GET /hel");
  }
  ASSERT_TRUE(testing::WaitUntil(5000, [this] { return CountPrinted("httpserver: new connection #") >= 31; }));
  LoopbackClient turned_away(port_);
  EXPECT_EQ("Too many connections on server, closing connection\n\r", turned_away.ReadAll());
  EXPECT_TRUE(turned_away.eof());

  clock_.AdvanceMs(5000);
  auto [reply, ms] = TimedHello();
  EXPECT_EQ(HelloReply(), reply);
  EXPECT_LT(ms, 2500);
  EXPECT_EQ(1, CountPrinted("gave its slot to a new connection"));
}

// Fifteen peers that send one byte every 2 s and reconnect at once when
// closed keep every slot busy; once the flood is 5 s old, the operator's
// request is answered within about 2 s all the same.
TEST_F(FloodTest, SlowSendersThatReconnectDoNotKeepTheOperatorOut) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int i = 0; i < 15; ++i) {
    flood.emplace_back([this, &stop] {
      // Bounded: at most 200 connections of at most 60 bytes each.
      for (int conn = 0; conn < 200 && !stop.load(); ++conn) {
        LoopbackClient c(port_);
        const std::string slow = "GET /hello.txt HTTP/1.1\r\nX-Slow: " + std::string(30, 'z');
        for (size_t k = 0; k < slow.size() && !stop.load(); ++k) {
          if (!c.Send(std::string_view(&slow[k], 1))) break;
          // Wait 2 s, or until the server closes this connection.
          if (!c.ReadAll(2000).empty() || c.eof()) break;
        }
      }
    });
  }
  ASSERT_TRUE(testing::WaitUntil(5000, [this] { return CountPrinted("httpserver: new connection #15") >= 1; }));
  clock_.AdvanceMs(5000);
  int answered = 0;
  int64_t longest = 0;
  for (int i = 0; i < 3; ++i) {
    auto [reply, ms] = TimedHello();
    answered += reply == HelloReply();
    longest = std::max(longest, ms);
  }
  stop.store(true);
  for (std::thread& t : flood) t.join();
  EXPECT_GE(answered, 1) << "the operator got through";
  EXPECT_LT(longest, 2500) << "no request waited long";
}

}  // namespace
}  // namespace doz

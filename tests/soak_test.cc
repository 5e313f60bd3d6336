// Soak: the inbox thread against the content network simulator for a few
// hundred passes in simulated time (each pass waits its 30-minute polling
// interval on a clock that only the inbox thread moves), with deliveries
// added, revoked and revised between passes, while several loopback
// clients hammer the console served by the real web server thread.
//
// Bounded: a fixed number of console requests (DOZ_SOAK_REQUESTS, default
// 5,000; 1,500 under the sanitizers) and at most 60 s of real time. At the
// end: the open descriptors and the resident memory have not grown beyond
// a small bound since the warm-up, and every delivered file is whole (the
// simulator's bytes), every revoked one gone. The ctest label "soak" runs
// it alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "console/console.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/loopback_client.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "tools/sim/simulator.h"
#include "webserver/webserver.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DOZ_SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DOZ_SOAK_SANITIZED 1
#endif
#endif

namespace doz {
namespace {

using testing::LoopbackClient;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

using testing::kT0;
constexpr auto kRealTimeLimit = std::chrono::seconds(60);
const char* const kSerials[] = {"1111111", "2222222"};

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int64_t ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// Simulated time for the inbox thread: its sleeps move the clock at once
// and run `on_sleep`; every other thread sleeps for real.
class SoakEnv : public testing::FakeClockEnv {
 public:
  SoakEnv(int64_t now, std::string exe) : FakeClockEnv(now), exe_(std::move(exe)) {}
  std::string ExecutablePath() override { return exe_; }
  void SleepMs(int64_t ms) override {
    if (std::this_thread::get_id() != inbox_thread.load()) {
      Env::Default()->SleepMs(ms);
      return;
    }
    FakeClockEnv::SleepMs(ms);
    if (on_sleep) on_sleep();
  }
  std::atomic<std::thread::id> inbox_thread{};
  std::function<void()> on_sleep;  // set before the inbox thread starts

 private:
  std::string exe_;
};

// What the content network holds for one account: name -> bytes and id.
struct Held {
  std::string bytes;
  int id = 0;
  int revision = 1;
};

class SoakTest : public ::testing::Test {
 protected:
  SoakTest() : env_(kT0, tmp_.exe()), scoped_env_(&env_) {
    WriteFile(tmp_ / "WWW/index.html", "<html>console</html>\n");
    port_ = testing::FreeLoopbackPort();
    tmp_.WriteSettings("baseport=" + std::to_string(port_) +
                       "\ninbox_freq=30\nnulligate_encryption=true\n");
    ForceFlag().store(false);
    sim_.SetClock([this] { return env_.NowSeconds(); });
    EXPECT_TRUE(sim_.Start());
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
    for (const char* serial : kSerials) {
      sim_.AddAccount(serial);
      EXPECT_EQ(AccountList().Add({.network = std::string("Net ") + serial[0],
                                   .serial = serial,
                                   .server1 = sim_.host(),
                                   .code = "01AB",
                                   .contentpath = dir(serial)}),
                kAccountAdded);
    }
  }
  ~SoakTest() override {
    MutexLock lock(AccountList().mutex());
    AccountList().Clear();
  }

  std::string dir(const std::string& serial) const { return tmp_ / ("content" + serial + "/"); }

  std::string NewBytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng_() & 0xFF);
    return s;
  }
  sim::Delivery Make(const std::string& name, const std::string& bytes, int revision) {
    sim::Delivery d = sim::MakeDelivery(name, bytes, env_.NowSeconds());
    d.kill = sim::LocalTimeText(env_.NowSeconds() + 365 * 86400);
    d.revision = std::to_string(revision);
    return d;
  }
  void Add(const std::string& serial) {
    const std::string name = "spot " + std::to_string(next_name_++) + ".mp3";
    Held h{NewBytes(1 + rng_() % 200'000), 0, 1};
    h.id = sim_.AddDelivery(serial, Make(name, h.bytes, 1));
    held_[serial][name] = std::move(h);
  }
  // One change between passes, in turn: add, revise, revoke.
  void Change(int step) {
    const std::string serial = kSerials[step % 2];
    auto& files = held_[serial];
    if (step % 3 == 0 || files.size() < 3) {
      Add(serial);
      return;
    }
    auto it = std::next(files.begin(), static_cast<long>(rng_() % files.size()));
    sim_.RemoveDelivery(serial, it->second.id);
    if (step % 3 == 1) {
      Held& h = it->second;
      h.bytes = NewBytes(1 + rng_() % 200'000);
      h.revision += 1;
      h.id = sim_.AddDelivery(serial, Make(it->first, h.bytes, h.revision));
      ++revisions_;
    } else {
      sim::Revocation r;
      r.file_name = it->first;
      sim_.AddRevocation(serial, r);
      revoked_[serial].push_back(it->first);
      files.erase(it);
    }
  }

  testing::World tmp_;
  SoakEnv env_;
  ScopedEnv scoped_env_;
  sim::Simulator sim_;
  int port_ = 0;
  std::mt19937 rng_{20240611};
  int next_name_ = 0;
  int revisions_ = 0;
  std::map<std::string, std::map<std::string, Held>> held_;
  std::map<std::string, std::vector<std::string>> revoked_;
};

TEST_F(SoakTest, ManyPassesWhileClientsHammerTheConsole) {
  const char* env_requests = std::getenv("DOZ_SOAK_REQUESTS");
#ifdef DOZ_SOAK_SANITIZED
  constexpr int kDefaultRequests = 1500;  // the sanitizers slow every request down
#else
  constexpr int kDefaultRequests = 5000;
#endif
  const int total_requests = env_requests ? std::atoi(env_requests) : kDefaultRequests;
  constexpr int kClients = 4;
  constexpr int kMaxPasses = 900;  // 18 simulated days; the kill dates lie a year ahead
  const auto deadline = std::chrono::steady_clock::now() + kRealTimeLimit;
  for (const char* serial : kSerials) {
    for (int i = 0; i < 3; ++i) Add(serial);
  }

  // The inbox thread: one change after each pass until the clients are
  // done, then one quiet pass, then stop.
  std::atomic<bool> clients_done{false};
  std::atomic<int> passes{0};
  int changes = 0, seen_inbox = 0, quiet_from = -1;
  WorkerHandshake& ihs = InboxHandshake();
  ihs.Prepare();
  env_.on_sleep = [&] {
    const int inbox = sim_.CountRequests(sim::Endpoint::kInbox);
    if (inbox < seen_inbox + 2) return;  // both accounts of the pass asked
    seen_inbox = inbox;
    const int done = ++passes;
    if (quiet_from >= 0) {
      if (done > quiet_from) ihs.stop.store(true);
      return;
    }
    if (clients_done.load() || done >= kMaxPasses || std::chrono::steady_clock::now() > deadline) {
      quiet_from = done;
      return;
    }
    Change(changes++);
  };
  std::thread inbox([&] {
    env_.inbox_thread.store(std::this_thread::get_id());
    InboxThread();
  });

  WorkerHandshake& shs = ServerHandshake();
  shs.Prepare();
  ScopedRoutes routes(ConsoleRoutes());
  std::thread server(WebServerThread);
  ASSERT_TRUE(shs.started.WaitFor(5000));
  const char* const kPaths[] = {
      "/xmlout_cgi?sort=name&order=up", "/xmlout_cgi?contains=spot&filter=*.mp3",
      "/xlogs_cgi", "/xconfig_cgi?cmd=get", "/xaccount_cgi", "/xconnection_svc",
      "/xgetnetowrk_svc?sn=01AB", "/index.html",
  };
  std::atomic<int> answered{0}, failed{0};
  auto one_request = [&](int i) {
    LoopbackClient c(port_);
    if (!c.connected() ||
        !c.Send(std::string("GET ") + kPaths[i % std::size(kPaths)] +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
      ++failed;
      return;
    }
    std::string reply = c.ReadAll(10'000);
    if (reply.starts_with("HTTP/1.1 200 OK") && c.eof()) {
      ++answered;
    } else {
      ++failed;
    }
  };
  // Warm-up: the server listening, a first pass done, every page asked once.
  for (int i = 0; i < 200 && !LoopbackClient(port_).connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  for (int i = 0; i < 100 && passes.load() < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int warm_up = 2 * static_cast<int>(std::size(kPaths));
  for (int i = 0; i < warm_up; ++i) one_request(i);
  const int fds_before = OpenDescriptors();

  // The clients ask at least `total_requests` times, and go on until the
  // inbox thread has made kMinPasses passes beside them: on a busy machine
  // (or under the sanitizers) the passes may come slower than the answers.
  constexpr int kMinPasses = 20;
  std::vector<std::thread> clients;
  std::atomic<int> next{0}, asked{0};
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      for (int i = next++; (i < total_requests || passes.load() < kMinPasses) &&
                           std::chrono::steady_clock::now() < deadline;
           i = next++) {
        ++asked;
        one_request(i);
      }
    });
  }
  // Memory is compared from a quarter of the way in: by then the caches,
  // the allocator's pools and the largest answers have settled.
  while (next.load() < total_requests / 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int64_t rss_before = ResidentKiB();
  for (auto& c : clients) c.join();
  clients_done.store(true);
  const bool inbox_stopped = ihs.stopped.WaitFor(30'000);
  if (!inbox_stopped) ihs.stop.store(true);
  inbox.join();
  env_.on_sleep = nullptr;

  // Descriptors: the clients' connections are closed by the server after
  // each answer; give it a moment for the last ones.
  int fds_after = OpenDescriptors();
  for (int i = 0; i < 40 && fds_after > fds_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fds_after = OpenDescriptors();
  }
  const int64_t rss_after = ResidentKiB();
  shs.stop.store(true);
  EXPECT_TRUE(shs.stopped.WaitFor(10'000));
  server.join();

  EXPECT_TRUE(inbox_stopped);
  EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "the soak ran out of time";
  EXPECT_GE(asked.load(), total_requests);
  EXPECT_EQ(answered.load(), warm_up + asked.load());
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(passes.load(), kMinPasses);
  EXPECT_GT(revisions_, 3);
  EXPECT_LE(fds_after, fds_before);
  std::printf("soak: %d passes, %d changes (%d revisions), %d console requests; fds %d -> %d, "
              "RSS %lld -> %lld KiB\n",
              passes.load(), changes, revisions_, asked.load(), fds_before, fds_after,
              static_cast<long long>(rss_before), static_cast<long long>(rss_after));
#ifndef DOZ_SOAK_SANITIZED
  // The sanitizers hold freed memory back on purpose; their builds check
  // the rest only.
  EXPECT_LE(rss_after - rss_before, 5 * 1024) << "resident memory grew";
#endif

  for (const char* serial : kSerials) {
    SCOPED_TRACE(serial);
    for (const auto& [name, h] : held_[serial]) {
      const std::string path = dir(serial) + name;
      ASSERT_TRUE(fs::exists(path)) << name;
      EXPECT_EQ(fs::file_size(path), h.bytes.size()) << name;
      EXPECT_TRUE(ReadFile(path) == h.bytes) << name << " differs from the server's bytes";
      EXPECT_EQ(sim_.DeliveryStatus(serial, h.id), 1) << name;
    }
    for (const std::string& name : revoked_[serial]) {
      EXPECT_FALSE(fs::exists(dir(serial) + name)) << name;
    }
  }
}

}  // namespace
}  // namespace doz

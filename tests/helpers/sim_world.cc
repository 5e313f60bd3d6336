/*
 * Sets up and tears down the simulated inbox world and runs the inbox thread on the fake clock.
 * The constructor resets the process-wide inbox state before the simulator starts, and the
 * destructor clears it again. RunThreadUntil stops the thread from inside the fake clock's
 * on_sleep hook once the clock reaches the given time, with a one-minute real-time guard.
 */
#include "tests/helpers/sim_world.h"

#include <thread>

#include "inbox/inbox.h"

namespace doz::testing {

std::vector<sim::LoggedRequest> RequestsTo(const sim::Simulator& sim, sim::Endpoint e) {
  std::vector<sim::LoggedRequest> out;
  for (const auto& r : sim.Requests()) {
    if (r.endpoint == e) out.push_back(r);
  }
  return out;
}

SimulatedWorldTest::SimulatedWorldTest(int64_t now, World::Layout layout)
    : tmp_(std::move(layout)), env_(now, tmp_.exe()), scoped_env_(&env_) {
  Schedule() = InboxSchedule{};
  Schedule().polling_interval_ms = kMinPollingIntervalMs;
  ForceFlag().store(false);
  ClearLists();
  // The simulator's times then follow the fake clock rather than the wall clock.
  sim_.SetClock([this] { return env_.NowSeconds(); });
  EXPECT_TRUE(sim_.Start());
  sim_.AddAccount(kSerial);
}

SimulatedWorldTest::~SimulatedWorldTest() {
  env_.on_sleep = nullptr;
  InboxHandshake().Prepare();  // a stopped thread's flag must not stop the next test's cycle
  ClearLists();
  ForceFlag().store(false);
}

AccountRecord SimulatedWorldTest::Account(const std::string& server1,
                                          const std::string& server2) const {
  AccountRecord a;
  a.network.Set("Net A");
  a.serial.Set(kSerial);
  a.server1.Set(server1);
  if (!server2.empty()) a.server2.Set(server2);
  a.code.Set("01AB");
  a.contentpath.Set(dir());
  return a;
}

void SimulatedWorldTest::RunThreadUntil(int64_t until) {
  WorkerHandshake& hs = InboxHandshake();
  hs.Prepare();
  auto previous = env_.on_sleep;
  // The hook first calls the on_sleep the test set, then raises stop once fake time reaches until;
  // hs and previous stay valid because on_sleep is cleared before this function returns.
  env_.on_sleep = [&hs, until, previous](int64_t now) {
    if (previous) previous(now);
    if (now >= until) hs.stop.store(true);
  };
  std::thread thread(InboxThread);
  bool stopped = hs.stopped.WaitFor(60'000);
  // After a minute of real time the thread is told to stop anyway, before the join.
  if (!stopped) hs.stop.store(true);
  thread.join();
  env_.on_sleep = nullptr;
  EXPECT_TRUE(stopped) << "the thread did not stop within a minute";
}

void SimulatedWorldTest::ClearAccounts() {
  // Each list is cleared while holding its own mutex.
  MutexLock lock(AccountList().mutex());
  AccountList().Clear();
}

void SimulatedWorldTest::ClearLists() {
  ClearAccounts();
  MutexLock lock(NetworkList().mutex());
  NetworkList().Clear();
}

}  // namespace doz::testing

// Account cycles in a world of their own: the installation (World) on a
// fake clock (FakeRunEnv, the executable in the world's BIN/), and the
// content network simulator on loopback, on that clock, knowing the
// account kSerial. The inbox's shared state starts and ends cleared: the
// schedule (back to its defaults with the polling floor), the force flag,
// the account and network lists, and the inbox thread's handshake.
//
//   class InboxTest : public testing::SimulatedWorldTest {};
//   TEST_F(InboxTest, ...) {
//     sim_.AddDelivery(kSerial, sim::MakeDelivery("spot.mp3", "bytes", env_.NowSeconds()));
//     AccountRecord account = Account(sim_.host());
//     RunAccountCycle(account);
//     EXPECT_EQ(ReadFile(dir() + "spot.mp3"), "bytes");
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "store/store.h"
#include "tests/helpers/test_util.h"
#include "tests/helpers/world.h"
#include "tools/sim/simulator.h"

namespace doz::testing {

// The requests `sim` logged for endpoint `e`, oldest first.
std::vector<sim::LoggedRequest> RequestsTo(const sim::Simulator& sim, sim::Endpoint e);

class SimulatedWorldTest : public ::testing::Test {
 protected:
  explicit SimulatedWorldTest(int64_t now = kT0, World::Layout layout = {});
  ~SimulatedWorldTest() override;

  std::string ini() const { return tmp_.ini(); }
  std::string log_path() const { return tmp_.log_path(); }
  std::string Log() const { return tmp_.Log(); }
  std::string dir() const { return tmp_.content(); }

  // The account kSerial of network "Net A" on `server1` (and `server2`),
  // its content in dir().
  AccountRecord Account(const std::string& server1, const std::string& server2 = "") const;
  std::vector<sim::LoggedRequest> RequestsTo(sim::Endpoint e) const {
    return testing::RequestsTo(sim_, e);
  }
  // Runs the inbox thread until the fake clock reaches `until`, then stops
  // it (an on_sleep the test set still runs first).
  void RunThreadUntil(int64_t until);

  static void ClearAccounts();
  // The account list and the network list.
  static void ClearLists();

  World tmp_;
  FakeRunEnv env_;
  ScopedEnv scoped_env_;
  sim::Simulator sim_;
};

}  // namespace doz::testing

// What takes a file off air, in process: account cycles against the content
// network simulator on loopback, on a fake clock and a real file system in a
// temporary directory (faults through the Env). Several networks share one
// content folder and each revokes only its own copies, while a copy expires
// by its record's own kill date whoever's it is; only a record that says so
// lets a file expire; and every file that left the air
// is in the history the console shows, kept across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "inbox/inbox.h"
#include "metadata/content_upkeep.h"
#include "metadata/removal_history.h"
#include "platform/env.h"
#include "tests/helpers/fault_env.h"
#include "tests/helpers/sim_world.h"
#include "tests/helpers/test_util.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using testing::Count;
using testing::FaultEnv;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::WriteFile;

using testing::kT0;
constexpr int64_t kDay = 86400;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A whole record as the program writes it.
std::string Record(const std::string& name, int64_t kill, const std::string& network) {
  return "filename=" + name + "\r\nisci=\r\nduedate=" + std::to_string(kT0 - 10 * kDay) +
         "\r\nkilldate=" + std::to_string(kill) +
         "\r\nrevision=1\r\nstatus=1\r\ndownloaded=" + std::to_string(kT0 - 10 * kDay) +
         "\r\nnetwork=" + network + "\r\nsecs=\r\ntitle=\r\n";
}

sim::Revocation Revoke(const std::string& name) {
  sim::Revocation r;
  r.file_name = name;
  return r;
}

// The simulated world, with file system faults (FaultEnv) over its clock.
class OffAirTest : public testing::SimulatedWorldTest {
 protected:
  // An account of the simulator, in the account list.
  void AddAccount(const std::string& serial, const std::string& network,
                  const std::string& contentpath) {
    sim_.AddAccount(serial);
    MutexLock lock(AccountList().mutex());
    ASSERT_EQ(AccountList().Add({.network = network,
                                 .serial = serial,
                                 .server1 = sim_.host(),
                                 .code = "01AB",
                                 .contentpath = contentpath}),
              kAccountAdded);
  }
  // One cycle of the account, a few minutes after the last.
  void Cycle(const std::string& serial) {
    env_.Advance(300);
    Schedule().cycle_start_time = env_.NowSeconds();
    AccountRecord account;
    {
      MutexLock lock(AccountList().mutex());
      account = *AccountList().FindBySerial(serial);
    }
    RunAccountCycle(account);
  }
  void SetContentPath(const std::string& serial, const std::string& path) {
    MutexLock lock(AccountList().mutex());
    AccountList().FindBySerial(serial)->contentpath.Set(path);
  }

  FaultEnv faults_{&env_};
  ScopedEnv scoped_faults_{&faults_};
};

// Three networks share one folder; each was delivered a file of the same
// name: the first to arrive holds the top, the others their network's
// sub-directory. The station keeps a file of its own there too.
class SharedFolderTest : public OffAirTest {
 protected:
  struct Network {
    std::string serial, name, copy;  // copy: where its file lies in the folder
  };
  const std::vector<Network> networks_ = {
      {"1111111", "Net A", "spot.mp3"},
      {"2222222", "Net B", "Net B/spot.mp3"},
      {"3333333", "Net C", "Net C/spot.mp3"},
  };

  SharedFolderTest() {
    for (const Network& n : networks_) {
      // C names the folder without its final '/': the same folder.
      AddAccount(n.serial, n.name, n.name == "Net C" ? dir().substr(0, dir().size() - 1) : dir());
      ids_.push_back(sim_.AddDelivery(
          n.serial, sim::MakeDelivery("spot.mp3", n.name + "'s spot", env_.NowSeconds())));
      Cycle(n.serial);
    }
    for (const Network& n : networks_) EXPECT_EQ(ReadFile(dir() + n.copy), n.name + "'s spot");
    WriteFile(dir() + "jingle.mp3", "the station's own");
  }
  std::string RecordOf(const Network& n) const {
    const size_t slash = n.copy.rfind('/');
    const std::string sub = slash == std::string::npos ? "" : n.copy.substr(0, slash + 1);
    return MetaFilePath(dir() + sub, "spot.mp3");
  }
  // Each network's copy is there unless it is in `gone`, with its record.
  void ExpectCopies(const std::set<std::string>& gone) {
    for (const Network& n : networks_) {
      EXPECT_EQ(Exists(dir() + n.copy), gone.count(n.name) == 0) << n.copy;
      EXPECT_EQ(Exists(RecordOf(n)), gone.count(n.name) == 0) << n.copy;
    }
  }
  std::vector<int> ids_;
};

// Revocation is each network's own: it takes only its own copy off air, and
// a file without a record in a shared folder stays, saying who asked.
TEST_F(SharedFolderTest, EachNetworkRevokesOnlyItsOwnCopy) {
  const std::string deleted = "1\tDeleted revoked file '";
  const std::string kept =
      "2\tRevoked file 'jingle.mp3' kept: no record names its network and other accounts use the "
      "folder (revoked by ";
  std::set<std::string> gone;
  for (size_t i : {1, 0, 2}) {  // B first: its copy lies beside A's
    const Network& n = networks_[i];
    SCOPED_TRACE(n.name);
    sim_.RemoveDelivery(n.serial, ids_[i]);
    sim_.AddRevocation(n.serial, Revoke("spot.mp3"));
    sim_.AddRevocation(n.serial, Revoke("jingle.mp3"));
    Cycle(n.serial);
    gone.insert(n.name);
    ExpectCopies(gone);
    EXPECT_THAT(Log(), HasSubstr(deleted + n.copy + "'."));
    EXPECT_EQ(ReadFile(dir() + "jingle.mp3"), "the station's own");
    EXPECT_THAT(Log(), HasSubstr(kept + n.name + ")."));
  }
  EXPECT_EQ(Count(Log(), "\tDeleted "), 3);

  // With the folder its own (the others moved away), the account takes a
  // file nobody's record claims off air too.
  SetContentPath(networks_[1].serial, tmp_ / "b/");
  SetContentPath(networks_[2].serial, tmp_ / "c/");
  Cycle(networks_[0].serial);
  EXPECT_FALSE(Exists(dir() + "jingle.mp3"));
  EXPECT_FALSE(Exists(MetaFilePath(dir(), "jingle.mp3")));
  EXPECT_THAT(Log(), HasSubstr(deleted + "jingle.mp3'."));
}

// Expiry follows each record's own kill date: one account's cycle takes
// every copy in its folder past its kill date and the day of grace off air,
// whoever's network the record names (another account's, none, or a
// network no account here uses any more, top and sub-directory), each with
// the usual line and in the history under the record's network. A copy
// still within its kill date stays, whoever's it is.
TEST_F(SharedFolderTest, ExpiryFollowsEachRecordsKillDateWhoeverItNames) {
  for (size_t i = 0; i < networks_.size(); ++i) {
    sim_.RemoveDelivery(networks_[i].serial, ids_[i]);
    WriteFile(RecordOf(networks_[i]), Record("spot.mp3", kT0 - 5 * kDay, networks_[i].name));
  }
  WriteFile(MetaFilePath(dir(), "jingle.mp3"), Record("jingle.mp3", kT0 - 5 * kDay, ""));
  // A network whose account was deleted: its copies at the top and in its
  // sub-directory, one expired and one not.
  for (const auto& [file, kill] : {std::pair<std::string, int64_t>{"gone.mp3", kT0 - 3 * kDay},
                                   {"Net Gone/spot.mp3", kT0 - 3 * kDay},
                                   {"Net Gone/later.mp3", kT0 + 3 * kDay}}) {
    const size_t slash = file.rfind('/');
    const std::string folder = dir() + (slash == std::string::npos ? "" : file.substr(0, slash + 1));
    const std::string name = file.substr(slash == std::string::npos ? 0 : slash + 1);
    std::filesystem::create_directories(folder + "META");
    WriteFile(folder + name, "orphan's " + name);
    WriteFile(MetaFilePath(folder, name), Record(name, kill, "Net Gone"));
  }

  Cycle(networks_[1].serial);  // B alone

  ExpectCopies({"Net A", "Net B", "Net C"});
  for (const char* file : {"spot.mp3", "Net B/spot.mp3", "Net C/spot.mp3", "jingle.mp3",
                           "gone.mp3", "Net Gone/spot.mp3"}) {
    EXPECT_FALSE(Exists(dir() + file)) << file;
    EXPECT_THAT(Log(), HasSubstr("\t1\tDeleted expired file '" + std::string(file) + "'.\r\n"));
  }
  EXPECT_EQ(ReadFile(dir() + "Net Gone/later.mp3"), "orphan's later.mp3");
  EXPECT_TRUE(Exists(MetaFilePath(dir() + "Net Gone/", "later.mp3")));
  EXPECT_EQ(Count(Log(), "\tDeleted "), 6);
  const RemovalReport report = Removals().Report();
  const auto entry = std::find_if(report.recent.begin(), report.recent.end(),
                                  [](const RemovedFile& e) { return e.file == "Net Gone/spot.mp3"; });
  ASSERT_NE(entry, report.recent.end());
  EXPECT_EQ(entry->network, "Net Gone");
  EXPECT_EQ(entry->account, networks_[1].serial);
  EXPECT_EQ(entry->why, RemovalReason::kExpired);
}

// A record that cannot be read, or that gives no kill date, keeps its file
// on air, with a warning that names it once per cycle; the next delivery of
// the file writes its record again. A whole record past its kill date (and
// the day of grace) is purged.
TEST_F(OffAirTest, OnlyARecordThatSaysSoLetsAFileExpire) {
  const std::string kSerial = "1234567";
  AddAccount(kSerial, "Net A", dir());
  const int64_t past = kT0 - 3 * kDay;
  const std::string whole = Record("x.mp3", past, "Net A");
  const size_t kill_at = whole.find("killdate=");
  const size_t kill_end = whole.find("\r\n", kill_at) + 2;
  const std::string cannot_read =
      "' cannot be read: the file stays until a delivery writes its record again.";
  const std::string no_kill = "' has no kill date: the file stays until a delivery gives it one.";
  const struct {
    std::string name;
    std::string record;
    int read_error;       // through the Env: every read of the record fails
    std::string warning;  // after "The record of '<name>"; empty: purged
  } cases[] = {
      {"eio.mp3", whole, EIO, cannot_read},
      {"link.mp3", whole, ELOOP, cannot_read},  // a symbolic link, once links are not followed
      {"cut.mp3", whole.substr(0, kill_at + 11), 0, cannot_read},
      {"cut_later.mp3", whole.substr(0, whole.find("network=") + 4), 0, cannot_read},
      {"empty.mp3", "", 0, cannot_read},
      {"nokill.mp3", whole.substr(0, kill_at) + whole.substr(kill_end), 0, no_kill},
      {"garbled.mp3", whole.substr(0, kill_at) + "killdate=soon\r\n" + whole.substr(kill_end), 0,
       no_kill},
      {"past.mp3", whole, 0, ""},
  };
  std::filesystem::create_directories(dir() + "META");
  for (const auto& c : cases) {
    WriteFile(dir() + c.name, "audio of " + c.name);
    WriteFile(MetaFilePath(dir(), c.name), c.record);
    if (c.read_error != 0) faults_.Fail(FaultEnv::kOpen, "META/" + c.name + ".meta", c.read_error);
  }
  Cycle(kSerial);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.warning.empty()) {
      EXPECT_FALSE(Exists(dir() + c.name));
      EXPECT_FALSE(Exists(MetaFilePath(dir(), c.name)));
      EXPECT_THAT(Log(), HasSubstr("1\tDeleted expired file '" + c.name + "'."));
      continue;
    }
    EXPECT_EQ(ReadFile(dir() + c.name), "audio of " + c.name);
    EXPECT_EQ(ReadFile(MetaFilePath(dir(), c.name)), c.record);
    EXPECT_EQ(Count(Log(), "2\tThe record of '" + c.name + c.warning), 1);
  }

  // The next delivery of each file writes its record again (the faults
  // still there): the file is held, not fetched, and stays.
  for (const auto& c : cases) {
    if (c.warning.empty()) continue;
    sim::Delivery d = sim::MakeDelivery(c.name, "audio of " + c.name, env_.NowSeconds());
    sim_.AddDelivery(kSerial, d);
  }
  Cycle(kSerial);
  EXPECT_EQ(sim_.CountRequests(sim::Endpoint::kGetFile), 0);
  faults_.Clear();
  for (const auto& c : cases) {
    if (c.warning.empty()) continue;
    SCOPED_TRACE(c.name);
    const std::string record = ReadFile(MetaFilePath(dir(), c.name));
    EXPECT_THAT(record, HasSubstr("\r\nnetwork=Net A\r\n"));
    EXPECT_THAT(record, Not(HasSubstr("killdate=" + std::to_string(past))));
    MetaCache cache;
    const std::optional<int64_t> kill = KillDateOf(cache.RecordOf(dir(), c.name));
    ASSERT_TRUE(kill.has_value());
    EXPECT_GT(*kill, env_.NowSeconds() + 29 * kDay);
    EXPECT_EQ(ReadFile(dir() + c.name), "audio of " + c.name);
  }
  EXPECT_THAT(Log(), HasSubstr("2\tThe record '" + MetaFilePath(dir(), "eio.mp3") +
                               "' cannot be read: it is written again from the delivery."));
  // Whole again: no more warnings.
  const std::string before = Log();
  Cycle(kSerial);
  EXPECT_EQ(Log().substr(before.size()).find("\t2\t"), std::string::npos)
      << Log().substr(before.size());
}

// A revocation, an expiry and a newer revision each leave a line in the
// history, which a restarted program reads back with its totals; the
// history keeps the last 500.
TEST_F(OffAirTest, WhatLeftTheAirIsKeptAcrossARestart) {
  const std::string kSerial = "1234567";
  AddAccount(kSerial, "Net A", dir());
  sim::Delivery spot = sim::MakeDelivery("spot.mp3", "revision one", env_.NowSeconds());
  const int first = sim_.AddDelivery(kSerial, spot);
  const int gone =
      sim_.AddDelivery(kSerial, sim::MakeDelivery("gone.mp3", "withdrawn", env_.NowSeconds()));
  Cycle(kSerial);
  ASSERT_TRUE(Exists(dir() + "gone.mp3"));
  WriteFile(dir() + "old.mp3", "old");
  WriteFile(MetaFilePath(dir(), "old.mp3"), Record("old.mp3", kT0 - 5 * kDay, "Net A"));
  sim_.RemoveDelivery(kSerial, first);
  sim_.RemoveDelivery(kSerial, gone);
  spot.id = 0;
  spot.revision = "2";
  spot.content = "revision two";
  sim_.AddDelivery(kSerial, spot);
  sim_.AddRevocation(kSerial, Revoke("gone.mp3"));
  Cycle(kSerial);
  ASSERT_EQ(ReadFile(dir() + "spot.mp3"), "revision two");
  ASSERT_FALSE(Exists(dir() + "gone.mp3"));
  ASSERT_FALSE(Exists(dir() + "old.mp3"));

  const int64_t when = env_.NowSeconds();
  auto expect_history = [&](const RemovalReport& r) {
    ASSERT_EQ(r.recent.size(), 3u);
    // Newest first: the replacement (during the fetch), then the
    // revocation, then the expiry.
    const std::pair<std::string, RemovalReason> expected[] = {
        {"spot.mp3", RemovalReason::kReplaced},
        {"gone.mp3", RemovalReason::kRevoked},
        {"old.mp3", RemovalReason::kExpired}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.recent[2 - i].file, expected[i].first);
      EXPECT_EQ(r.recent[2 - i].why, expected[i].second);
      EXPECT_EQ(r.recent[i].time, when);
      EXPECT_EQ(r.recent[i].account, kSerial);
      EXPECT_EQ(r.recent[i].network, "Net A");
    }
    EXPECT_EQ(r.totals, (std::array<int64_t, kRemovalReasons>{1, 1, 1}));
  };
  expect_history(Removals().Report());
  RemovalHistory restarted;  // reads the file anew
  expect_history(restarted.Report());

  // Bounded: the last 500 stay, the totals count every one. Names are kept
  // on one line; a line the reader does not understand is skipped.
  std::vector<RemovedFile> many;
  for (int i = 0; i < 600; ++i) {
    many.push_back(
        {when + i, kSerial, "Net\tA", "f" + std::to_string(i) + "\n.mp3", RemovalReason::kExpired});
  }
  restarted.Record(many);
  const std::string file = tmp_ / "WWW/removed.txt";
  WriteFile(file, ReadFile(file) + "garbage\nx\t1\tN\tf\trevoked\n1\t1\tN\tf\tdeleted\n");
  RemovalHistory again;
  const RemovalReport r = again.Report();
  ASSERT_EQ(r.recent.size(), RemovalHistory::kKept);
  EXPECT_EQ(r.recent.front().file, "f599?.mp3");
  EXPECT_EQ(r.recent.front().network, "Net?A");
  EXPECT_EQ(r.recent.back().file, "f100?.mp3");
  EXPECT_EQ(r.totals, (std::array<int64_t, kRemovalReasons>{1, 601, 1}));
}

}  // namespace
}  // namespace doz

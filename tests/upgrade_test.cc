// Self-upgrade and the status report against the content network simulator
// on loopback: the upgrade delivery downloaded into the binary directory,
// confirmed and handed to a stand-in installer on PATH; the names that are
// ignored or refused; leftovers removed at thread start; the status report's
// fields and its fall-back to the second server. Fake clock, real files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "eventlog/eventlog.h"
#include "eventlog/time_text.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "serverclient/content_server.h"
#include "serverclient/http_request.h"
#include "serverclient/request_token.h"
#include "settings/settings.h"
#include "store/store.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/test_util.h"
#include "tools/sim/simulator.h"

namespace doz {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using sim::Endpoint;
using sim::Simulator;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t kT0 = 1'767'323'045;  // 2 January 2026, 03:04:05 UTC
constexpr char kSerial[] = "1234567";
constexpr char kDown[] = "127.0.0.1:1";  // nothing listens there

namespace fs = std::filesystem;

using TestEnv = testing::FakeRunEnv;

class UpgradeTest : public ::testing::Test {
 protected:
  // The installation directory has a blank in its name, so the installer's
  // arguments only come out right when the quotes group them.
  UpgradeTest() : env_(kT0, tmp_ / "Q R V/BIN/dozurav"), scoped_env_(&env_) {
    fs::create_directories(bin());
    fs::create_directories(tmp_ / "Q R V/WWW");
    WriteFile(ini(), "[velk]\nlog_path=" + log_path() + "\n");
    settings_ = std::make_unique<testing::ScopedSettingsFile>(ini());
    testing::UseEventLog(log_path());
    Schedule() = InboxSchedule{};
    Schedule().polling_interval_ms = kMinPollingIntervalMs;
    Schedule().cycle_start_time = kT0;
    ForceFlag().store(false);
    sim_.SetClock([this] { return env_.NowSeconds(); });
    EXPECT_TRUE(sim_.Start());
    sim_.AddAccount(kSerial);
  }

  std::string bin() const { return tmp_ / "Q R V/BIN/"; }
  std::string ini() const { return tmp_ / "VELK.INI"; }
  std::string log_path() const { return tmp_ / "log.txt"; }
  std::string Log() const { return ReadFile(log_path()); }

  AccountRecord Account(const std::string& server1, const std::string& server2 = "") {
    AccountRecord a;
    a.network.Set("Net A");
    a.serial.Set(kSerial);
    a.server1.Set(server1);
    if (!server2.empty()) a.server2.Set(server2);
    a.code.Set("01AB");
    a.contentpath.Set(tmp_ / "content/");
    return a;
  }

  // A stand-in installer named msiexec in its own directory: it writes its
  // arguments, one a line, to args.txt beside itself.
  std::string MakeFakeInstaller() {
    const std::string dir = tmp_ / "fake bin/";
    fs::create_directories(dir);
    WriteFile(dir + "msiexec",
              "#!/bin/sh\n"
              "here=$(dirname \"$0\")\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$here/args.tmp\"\n"
              "mv \"$here/args.tmp\" \"$here/args.txt\"\n");
    ::chmod((dir + "msiexec").c_str(), 0755);
    return dir;
  }

  TempDir tmp_;
  TestEnv env_;
  ScopedEnv scoped_env_;
  std::unique_ptr<testing::ScopedSettingsFile> settings_;
  Simulator sim_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// ---- Upgrade ---------------------------------------------------------------------

TEST_F(UpgradeTest, NewerUpgradeIsDownloadedConfirmedAndHandedToTheInstaller) {
  const std::string fake = MakeFakeInstaller();
  testing::ScopedEnvVar path("PATH", (fake + ":" + env_.GetEnv("PATH").value_or("/usr/bin:/bin")).c_str());
  const int id = sim_.AddDelivery(kSerial, sim::MakeDelivery("upgrade_dozurav_10109.msi", "package", kT0));
  AccountRecord account = Account(sim_.host());

  ::testing::internal::CaptureStdout();
  RunAccountCycle(account);
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(ReadFile(bin() + "upgrade_dozurav_10109.msi"), "package");
  EXPECT_EQ(sim_.DeliveryStatus(kSerial, id), 1);
  ASSERT_TRUE(testing::WaitUntil(10'000, [&] { return fs::exists(fake + "args.txt"); }))
      << "the installer was not started";
  EXPECT_THAT(Lines(ReadFile(fake + "args.txt")),
              ElementsAre("/qn", "/i", bin() + "upgrade_dozurav_10109.msi", "/l*",
                          bin() + "upgrade_log_file.txt"));
  const std::string command = "msiexec /qn /i \"" + bin() + "upgrade_dozurav_10109.msi\" /l* \"" +
                              bin() + "upgrade_log_file.txt\"";
  EXPECT_THAT(Log(), HasSubstr("\t1\tInstalling Vedad eza Zazizud upgrade automatically. The "
                               "service will restart.\r\n"));
  EXPECT_THAT(Log(), HasSubstr("\t1\t" + command + "\r\n"));
  EXPECT_THAT(out, HasSubstr("Executing comand " + command + ".\n"));
  EXPECT_THAT(out, Not(HasSubstr("CreateProcess failed")));
  // The cycle waits a second after starting the installer.
  EXPECT_GE(env_.NowSeconds(), kT0 + 1);
}

TEST_F(UpgradeTest, InstallerThatCannotBeStartedIsReportedOnTheConsole) {
  const std::string empty = tmp_ / "nothing here";
  fs::create_directories(empty);
  testing::ScopedEnvVar path("PATH", empty.c_str());
  ::testing::internal::CaptureStdout();
  InstallUpgrade("msiexec /qn /i \"" + bin() + "upgrade_dozurav_10109.msi\"");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("CreateProcess failed (2)\n"));
}

TEST_F(UpgradeTest, OnlyNewerVersionsWithPlainNamesAreTaken) {
  enum Outcome { kTaken, kIgnored, kRefused };
  struct Case {
    const char* name;
    Outcome outcome;
  } cases[] = {
      {"upgrade_dozurav_10109.exe", kTaken},
      {"upgrade_dozurav_1010a.msi", kTaken},  // hex digits in either case
      {"upgrade_dozurav_2000000000000000000000.msi", kTaken},  // beyond 64 bits: newest
      {"upgrade_dozurav_10108.msi", kIgnored},  // the running version
      {"upgrade_dozurav_10107.exe", kIgnored},
      {"upgrade_dozurav_20000.msi.sh", kRefused},
      {"upgrade_dozurav_20000.exe.msi.txt", kRefused},
      {"upgrade_dozurav_2\" -x \"a.msi", kRefused},  // an extra argument
      {"upgrade_dozurav_20000 x.exe", kRefused},
      {"upgrade_dozurav_0x20000.msi", kRefused},
      {"upgrade_dozurav_.msi", kRefused},
      {"upgrade_dozurav_20000.MSI", kRefused},
      {"upgrade_dozurav_20000", kRefused},
  };
  AccountRecord account = Account(sim_.host());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(log_path(), "");
    sim_.ClearRequests();
    CFileList deliveries(1);
    deliveries[0].fname = c.name;
    deliveries[0].id = sim_.AddDelivery(kSerial, sim::MakeDelivery(c.name, "package", kT0));
    std::string command;
    FetchDeliveries(account, &deliveries, &command);
    EXPECT_EQ(command.empty(), c.outcome != kTaken);
    EXPECT_EQ(sim_.CountRequests(Endpoint::kGetFile), c.outcome == kTaken ? 1 : 0);
    EXPECT_EQ(fs::exists(bin() + c.name), c.outcome == kTaken);
    if (c.outcome == kRefused) {
      EXPECT_THAT(Log(), HasSubstr(std::string("\t2\tRefused upgrade file name '") + c.name +
                                   "' from the inbox of QRVP-1234567.\r\n"));
    } else {
      EXPECT_THAT(Log(), Not(HasSubstr("Refused")));
    }
    if (c.outcome == kIgnored) {
      EXPECT_THAT(Log(), Not(HasSubstr("upgrade")));
    }
  }
}

TEST_F(UpgradeTest, LeftoverUpgradeFilesAreDeletedAtThreadStart) {
  for (const char* name : {"upgrade_dozurav_10109.msi", "upgrade_dozurav_10109.exe",
                           "UPGRADE_DOZURAV_partial", "upgrade_dozurav", "dozurav", "keep.txt",
                           "my_upgrade_dozurav.msi"}) {
    WriteFile(bin() + name, "x");
  }
  fs::create_directories(bin() + "upgrade_dozurav_dir");
  WorkerHandshake& hs = InboxHandshake();
  hs.Prepare();
  env_.on_sleep = [&hs](int64_t now) {
    if (now >= kT0 + 10) hs.stop.store(true);
  };
  std::thread thread(InboxThread);
  const bool stopped = hs.stopped.WaitFor(60'000);
  if (!stopped) hs.stop.store(true);
  thread.join();
  env_.on_sleep = nullptr;
  ASSERT_TRUE(stopped);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(bin())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("dozurav", "keep.txt", "my_upgrade_dozurav.msi", "upgrade_dozurav_dir"));
}

// ---- Status report ------------------------------------------------------------------------

TEST_F(UpgradeTest, StatusReportCarriesItsFieldsAndFallsBackToTheSecondServer) {
  Simulator second;
  second.SetClock([this] { return env_.NowSeconds(); });
  ASSERT_TRUE(second.Start());
  second.AddAccount(kSerial);
  Schedule().thread_start_time = kT0 - (86400 + 59 * 60 + 59);  // up 1 day, 0 h, 59 min 59 s
  struct Case {
    const char* what;
    int first_status;  // 0: answers normally
    bool first_down, has_second;
    int first_count, second_count;
  } cases[] = {
      {"first accepts", 0, false, true, 1, 0},
      {"first answers 500", 500, false, true, 1, 1},
      {"first answers 404, no second", 404, false, false, 1, 0},
      {"first unreachable", 0, true, true, 0, 1},
  };
  const std::string query = "level=info&type=stats&sn=1234567&ts=20260102030405&ver=1.1.8&up=1d0h59"
                            "&eb=0&ss=0&sf=0&fic=4&ffc=2&token=" +
                            sim::RequestTokenFor(kT0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_.ClearRequests();
    second.ClearRequests();
    sim_.ClearFaults();
    if (c.first_status != 0) sim_.SetFault(Endpoint::kLogEvent, {.status = c.first_status});
    AccountRecord account = Account(c.first_down ? kDown : sim_.host(), c.has_second ? second.host() : "");
    account.failedinboxcount = 4;
    account.failedfilecount = 2;
    SendStatusReport(account);
    EXPECT_EQ(sim_.CountRequests(Endpoint::kLogEvent), c.first_count);
    EXPECT_EQ(second.CountRequests(Endpoint::kLogEvent), c.second_count);
    for (const auto& r : second.Requests()) {
      EXPECT_EQ(r.path, "/pub/logevent.aspx");
      EXPECT_EQ(r.query, query);
      EXPECT_EQ(r.status, 200);  // the simulator accepted the token and stamp
    }
  }

  // The uptime in whole days, hours and minutes.
  struct Up {
    int64_t seconds;
    const char* text;
  } ups[] = {{0, "0d0h0"}, {59, "0d0h0"}, {2 * 86400 + 3 * 3600 + 7 * 60 + 30, "2d3h7"},
             {86400 - 1, "0d23h59"}};
  for (const Up& u : ups) {
    sim_.ClearFaults();
    sim_.ClearRequests();
    Schedule().thread_start_time = kT0 - u.seconds;
    SendStatusReport(Account(sim_.host()));
    ASSERT_EQ(sim_.Requests().size(), 1u);
    EXPECT_EQ(sim::QueryValue(sim_.Requests()[0].query, "up"), u.text);
  }
}

}  // namespace
}  // namespace doz

// The service host: command line, install and remove against a fake
// systemctl, and the real executable in console and service mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ini.h"
#include "service/service.h"
#include "settings/settings.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/test_util.h"

namespace doz {
namespace {

using testing::ChildProcess;
using testing::ReadFile;
using testing::ScopedEnvVar;
using testing::ScopedSettingsFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

constexpr char kUsageLines[] =
    "QRV Vedad eza Zazizud -install          to install the service\n"
    "QRV Vedad eza Zazizud -remove           to remove the service\n"
    "QRV Vedad eza Zazizud -debug            to run as a console app for debugging\n\n"
    "\nStartServiceCtrlDispatcher being called.\n"
    "This may take several seconds.  Please wait.\n";

TEST(CommandLineTest, Table) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
    bool del, dup, confirm;
    int id, verbosity;
  } cases[] = {
      {{"-debug"}, RunMode::kConsole, false, false, true, 1234, 3},
      {{"/debug"}, RunMode::kConsole, false, false, true, 1234, 3},
      {{"-DEBUG", "-noconfirmation"}, RunMode::kConsole, false, false, false, 1234, 3},
      {{"-debug", "-NOCONFIRM", "-delete_all", "-dupes"}, RunMode::kConsole, true, true, false, 1234, 3},
      {{"-verbose4", "-debug"}, RunMode::kConsole, false, false, true, 1234, 4},
      {{"-debug", "-verbose"}, RunMode::kConsole, false, false, true, 1234, 0},
      {{"-debug", "-verbose=2"}, RunMode::kConsole, false, false, true, 1234, 0},
      {{"-debug", "-id=0"}, RunMode::kConsole, false, false, true, 0, 3},
      {{"-debug", "-ID=42"}, RunMode::kConsole, false, false, true, 42, 3},
      {{"/delete", "-debug"}, RunMode::kConsole, false, false, true, 1234, 3},  // switches need "-"
      {{"-remove"}, RunMode::kRemove, false, false, true, 1234, 3},
      {{"-debug", "-remove"}, RunMode::kRemove, false, false, true, 1234, 3},  // last word wins
      {{"debug", "-debugger"}, RunMode::kService, true, true, false, 1234, 3},
      {{"--debug"}, RunMode::kService, true, true, false, 1234, 3},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.mode, c.mode) << joined;
    EXPECT_EQ(cl.delete_files, c.del) << joined;
    EXPECT_EQ(cl.overwrite_files, c.dup) << joined;
    EXPECT_EQ(cl.confirm_files, c.confirm) << joined;
    EXPECT_EQ(cl.client_id, c.id) << joined;
    EXPECT_EQ(cl.verbosity, c.verbosity) << joined;
  }
  CommandLine dirs = ParseCommandLine({"-debug", "-temp=/t/", "-FINAL=" + std::string(300, 'f')});
  EXPECT_EQ(dirs.temp_dir, "/t/");
  EXPECT_EQ(dirs.final_dir, std::string(255, 'f'));
}

TEST(CommandLineTest, InstallWritesAndServiceReadsTheSettings) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  Settings s;
  ParseCommandLine({"-install"});
  EXPECT_EQ(s.ReadInt("delete_files", -1), 0);
  EXPECT_EQ(s.ReadInt("overwrite_files", -1), 0);
  EXPECT_EQ(s.ReadInt("confirm_files", -1), 1);
  EXPECT_EQ(s.ReadInt("client_id", -1), 1234);
  EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", "temp_file_path"), "");
  EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", "final_file_path"), "");

  ParseCommandLine({"-install", "-id=42", "-delete", "-dup", "-noconfirm", "-temp=/t/", "-final=/f/"});
  EXPECT_EQ(s.ReadInt("delete_files", -1), 1);
  EXPECT_EQ(s.ReadInt("overwrite_files", -1), 1);
  EXPECT_EQ(s.ReadInt("confirm_files", -1), 0);
  EXPECT_EQ(s.ReadInt("client_id", -1), 1234);  // install does not read -id=
  EXPECT_EQ(s.ReadText("temp_file_path", 259), "/t/");
  EXPECT_EQ(s.ReadText("final_file_path", 259), "/f/");

  CommandLine service = ParseCommandLine({});
  EXPECT_EQ(service.mode, RunMode::kService);
  EXPECT_TRUE(service.delete_files);
  EXPECT_FALSE(service.confirm_files);
  EXPECT_EQ(service.final_dir, "/f/");

  TempDir empty;
  ScopedSettingsFile none(empty / "VELK.INI");
  service = ParseCommandLine({});
  EXPECT_TRUE(service.delete_files);
  EXPECT_TRUE(service.overwrite_files);
  EXPECT_FALSE(service.confirm_files);
  EXPECT_EQ(service.client_id, 1234);
}

// A fake systemctl that records its arguments and answers is-active.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const TempDir& dir, int enable_status = 0)
      : script_(dir / "systemctl"), calls_(dir / "calls.txt") {
    WriteFile(script_, "#!/bin/sh\necho \"$*\" >> '" + calls_ +
                           "'\ncase \"$1\" in is-active) echo inactive;; enable) exit " +
                           std::to_string(enable_status) + ";; esac\nexit 0\n");
    ::chmod(script_.c_str(), 0755);
  }
  const std::string& script() const { return script_; }
  std::string calls() const { return ReadFile(calls_); }

 private:
  std::string script_, calls_;
};

TEST(InstallTest, InstallAndRemoveTheUnit) {
  TempDir dir;
  ::mkdir((dir / "units").c_str(), 0755);
  FakeSystemctl fake(dir);
  ScopedEnvVar ctl("VELK_SYSTEMCTL", fake.script().c_str());
  ScopedEnvVar units("VELK_UNIT_DIR", (dir / "units").c_str());

  ::testing::internal::CaptureStdout();
  InstallService();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "QRV Vedad eza Zazizud installed.\n");
  std::string unit = ReadFile(dir / "units/qrv-vedad-eza-zazizud.service");
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(unit.find("ExecStart=" + env().ExecutablePath() + "\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_EQ(fake.calls(), "daemon-reload\nenable qrv-vedad-eza-zazizud.service\n");

  ::testing::internal::CaptureStdout();
  RemoveService();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Stopping QRV Vedad eza Zazizud.\nQRV Vedad eza Zazizud stopped.\n"
            "QRV Vedad eza Zazizud removed.\n");
  EXPECT_FALSE(FileExists(dir / "units/qrv-vedad-eza-zazizud.service"));
  EXPECT_NE(fake.calls().find("stop qrv-vedad-eza-zazizud.service\nis-active "
                              "qrv-vedad-eza-zazizud.service\ndisable qrv-vedad-eza-zazizud.service\n"),
            std::string::npos);

  // Removing again: the service is not there.
  ::testing::internal::CaptureStdout();
  RemoveService();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("OpenService failed - ", 0), 0u);
}

TEST(InstallTest, FailuresNameTheFailingStep) {
  TempDir dir;
  FakeSystemctl failing(dir, 1);
  ScopedEnvVar ctl("VELK_SYSTEMCTL", failing.script().c_str());
  {
    ScopedEnvVar units("VELK_UNIT_DIR", (dir / "no-such-dir").c_str());
    ::testing::internal::CaptureStdout();
    InstallService();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("OpenSCManager failed - ", 0), 0u);
  }
  ::mkdir((dir / "units").c_str(), 0755);
  ScopedEnvVar units("VELK_UNIT_DIR", (dir / "units").c_str());
  ::testing::internal::CaptureStdout();
  InstallService();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("CreateService failed - ", 0), 0u);
}

// Runs the real executable with a private settings file and log.
class ExecutableTest : public ::testing::Test {
 protected:
  ExecutableTest() {
    WriteFile(dir_ / "VELK.INI", "[velk]\nlog_path=" + log_ + "\nfinal_file_path=" + dir_.path() +
                                     "DATA/\nbaseport=0\n");
  }
  std::vector<std::pair<std::string, std::string>> Env(bool notify) {
    return {{"VELK_INI", dir_ / "VELK.INI"},
            {"NOTIFY_SOCKET", notify ? notify_ : "\x01"},
            {"VELK_SYSTEMCTL", dir_ / "systemctl"},
            {"VELK_UNIT_DIR", dir_.path()}};
  }
  std::string RunToEnd(const std::vector<std::string>& args) {
    ChildProcess child;
    std::vector<std::string> argv{DOZ_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(child.Start(argv, Env(false), out_));
    int status = -1;
    EXPECT_TRUE(child.WaitExit(20000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return ReadFile(out_);
  }

  TempDir dir_;
  std::string log_ = dir_ / "log.txt";
  std::string out_ = dir_ / "out.txt";
  std::string notify_ = dir_ / "notify.sock";
};

TEST_F(ExecutableTest, ServiceModeOutsideTheServiceManager) {
  EXPECT_EQ(RunToEnd({}), std::string(kUsageLines) + "StartServiceCtrlDispatcher failed: 1063");
}

TEST_F(ExecutableTest, InstallPrintsTheUsageLinesAfterwards) {
  FakeSystemctl fake(dir_);
  EXPECT_EQ(RunToEnd({"-install"}), std::string("QRV Vedad eza Zazizud installed.\n") + kUsageLines);
}

TEST_F(ExecutableTest, ConsoleModeWithoutClientIdStartsNothing) {
  EXPECT_EQ(RunToEnd({"-debug", "-id=0"}),
            std::string("Debugging QRV Vedad eza Zazizud.\nVELK Client version 1.1.8\n\n"
                        "No client ID specified using '-id' option, unable to start.\n") +
                kUsageLines);
  std::string log = ReadFile(log_);
  EXPECT_NE(log.find("\t1\tVELK Client Version 1.1.8 started.\r\n"), std::string::npos);
  EXPECT_EQ(log.find("stopped"), std::string::npos);
  // -verbose=2 reads as verbosity 0: no trace at all.
  EXPECT_EQ(RunToEnd({"-debug", "-verbose=2", "-id=0"}),
            std::string("Debugging QRV Vedad eza Zazizud.\n") + kUsageLines);
}

TEST_F(ExecutableTest, ConsoleModeRunsUntilCtrlC) {
  WriteFile(log_, "01-01-2026 00:00:00\t1\tearlier line\r\n");
  ChildProcess child;
  ASSERT_TRUE(child.Start({DOZ_BINARY, "-debug"}, Env(false), out_));
  ASSERT_TRUE(WaitUntil(10000, [&] {
    return ReadFile(out_).find("Trace level = 3\n") != std::string::npos;
  }));
  ASSERT_TRUE(child.Signal(SIGINT));
  int status = -1;
  ASSERT_TRUE(child.WaitExit(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string out = ReadFile(out_);
  EXPECT_NE(out.find("Running with the following parameters\n"), std::string::npos);
  EXPECT_NE(out.find("Stopping QRV Vedad eza Zazizud.\n"), std::string::npos);
  std::string log = ReadFile(log_);
  EXPECT_EQ(log.rfind("01-01-2026 00:00:00\t1\tearlier line\r\n", 0), 0u);
  for (const char* line : {"\t1\tVELK Client Version 1.1.8 started.\r\n", "\t1\t\tBinary directory: ",
                           "\t1\t\tData directory: ", "\t1\tVELK Client stopped.\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_NE(log.find("\t1\t\tData directory: " + dir_.path() + "DATA/\r\n"), std::string::npos);
}

TEST_F(ExecutableTest, ServiceModeSpeaksTheNotifyProtocol) {
  int sock = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(notify_.size(), sizeof(addr.sun_path));
  std::copy(notify_.begin(), notify_.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  timeval tv{10, 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  auto next = [&] {
    char buf[256];
    ssize_t n = ::recv(sock, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<none>");
  };

  ChildProcess child;
  ASSERT_TRUE(child.Start({DOZ_BINARY}, Env(true), out_));
  EXPECT_EQ(next().rfind("STATUS=Starting", 0), 0u);
  EXPECT_EQ(next().rfind("STATUS=Starting", 0), 0u);
  EXPECT_EQ(next(), "READY=1");
  ASSERT_TRUE(child.Signal(SIGTERM));
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(next().rfind("STATUS=Stopped", 0), 0u);
  int status = -1;
  ASSERT_TRUE(child.WaitExit(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(ReadFile(log_).find("\t1\tVELK Client stopped.\r\n"), std::string::npos);
  ::close(sock);
}

}  // namespace
}  // namespace doz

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
#include "settings/setting_keys.h"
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
using testing::FakeRunEnv;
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
      {{"-debug"}, RunMode::kDebug, false, false, true, 1234, 3},
      {{"/debug"}, RunMode::kDebug, false, false, true, 1234, 3},
      {{"-DEBUG", "-noconfirmation"}, RunMode::kDebug, false, false, false, 1234, 3},
      {{"-debug", "-NOCONFIRM", "-delete_all", "-dupes"}, RunMode::kDebug, true, true, false, 1234, 3},
      {{"-verbose4", "-debug"}, RunMode::kDebug, false, false, true, 1234, 4},
      {{"-debug", "-verbose"}, RunMode::kDebug, false, false, true, 1234, 0},
      {{"-debug", "-verbose=2"}, RunMode::kDebug, false, false, true, 1234, 0},
      {{"-debug", "-id=0"}, RunMode::kDebug, false, false, true, 0, 3},
      {{"-debug", "-ID=42"}, RunMode::kDebug, false, false, true, 42, 3},
      {{"/delete", "-debug"}, RunMode::kDebug, false, false, true, 1234, 3},  // switches need "-"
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

  // Installing again without -temp= and -final= keeps the chosen folders.
  ParseCommandLine({"-install"});
  EXPECT_EQ(s.ReadText("final_file_path", 259), "/f/");
  EXPECT_EQ(s.ReadText("temp_file_path", 259), "/t/");

  TempDir empty;
  ScopedSettingsFile none(empty / "VELK.INI");
  service = ParseCommandLine({});
  EXPECT_TRUE(service.delete_files);
  EXPECT_TRUE(service.overwrite_files);
  EXPECT_FALSE(service.confirm_files);
  EXPECT_EQ(service.client_id, 1234);
}

// A fresh install writes a complete settings file: every key, each at the
// default the settings page shows, in the file's own line ends; keys the
// operator set are kept.
TEST(CommandLineTest, InstallCompletesTheSettingsFile) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  ParseCommandLine({"-install"});
  const std::string text = ReadFile(dir / "VELK.INI");
  EXPECT_EQ(text.rfind("[velk]\n", 0), 0u);
  for (const SettingKey& k : SettingKeys()) {
    EXPECT_TRUE(IniRead(dir / "VELK.INI", "velk", k.key).has_value()) << k.key;
  }
  EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", "baseport"), "5000");
  EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", "inbox_freq"), "240");
  EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", "if"), "127.0.0.1");
  EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", "min_free_mb"), "256");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "VELK.INI").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir crlf;
  ScopedSettingsFile operator_file(crlf / "VELK.INI");
  WriteFile(crlf / "VELK.INI", "[velk]\r\nbaseport=6000\r\ninbox_freq=60\r\n");
  ParseCommandLine({"-install"});
  const std::string kept = ReadFile(crlf / "VELK.INI");
  EXPECT_EQ(kept.rfind("[velk]\r\nbaseport=6000\r\ninbox_freq=60\r\n", 0), 0u) << kept;
  EXPECT_EQ(testing::Count(kept, "\n"), testing::Count(kept, "\r\n")) << kept;
  EXPECT_EQ(testing::Count(kept, "inbox_freq="), 1);
  EXPECT_NE(kept.find("\r\nmin_free_mb=256\r\n"), std::string::npos);
}

// A fake systemctl that records its arguments. `is-active` answers the
// state in state.txt ("active" until a stop makes it "inactive"); a verb
// named in fail_verb fails with a message on standard error.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const TempDir& dir, const std::string& fail_verb = "",
                         const std::string& state = "inactive")
      : script_(dir / "systemctl"), calls_(dir / "calls.txt"), state_(dir / "state.txt") {
    WriteFile(state_, state + "\n");
    WriteFile(script_, "#!/bin/sh\necho \"$*\" >> '" + calls_ +
                           "'\n"
                           "if [ \"$1\" = '" + fail_verb + "' ]; then\n"
                           "  echo \"Failed to $1 unit: Access denied\" >&2; exit 4\n"
                           "fi\n"
                           "case \"$1\" in\n"
                           "  is-active) cat '" + state_ + "'; grep -q '^active' '" + state_ +
                           "';;\n"
                           "  stop) echo inactive > '" + state_ + "';;\n"
                           "esac\n");
    ::chmod(script_.c_str(), 0755);
  }
  const std::string& script() const { return script_; }
  std::string calls() const { return ReadFile(calls_); }

 private:
  std::string script_, calls_, state_;
};

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() { ::mkdir(units_.c_str(), 0755); }
  std::string Unit() const { return units_ + "/qrv-vedad-eza-zazizud.service"; }
  // Runs `action` against `fake`; returns what it printed.
  template <typename Action>
  std::string Run(const FakeSystemctl& fake, Action action) {
    ScopedEnvVar ctl("VELK_SYSTEMCTL", fake.script().c_str());
    ScopedEnvVar units("VELK_UNIT_DIR", units_.c_str());
    ::testing::internal::CaptureStdout();
    action();
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  std::string units_ = dir_ / "units";
};

TEST_F(InstallTest, InstallAndRemoveTheUnit) {
  FakeSystemctl fake(dir_);
  EXPECT_EQ(Run(fake, InstallService), "QRV Vedad eza Zazizud installed.\n");
  std::string unit = ReadFile(Unit());
  for (const char* line : {"Type=notify\n", "Restart=on-failure\n", "KillMode=process\n",
                           "NoNewPrivileges=yes\n", "PrivateTmp=yes\n", "ProtectKernelTunables=yes\n",
                           "ProtectKernelModules=yes\n", "ProtectControlGroups=yes\n",
                           "RestrictSUIDSGID=yes\n", "LockPersonality=yes\n", "RestrictNamespaces=yes\n",
                           "SystemCallArchitectures=native\n",
                           "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n",
                           "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  // Nothing that would make the settings file, /opt/QRV or content folders read-only.
  for (const char* absent : {"ProtectSystem", "ProtectHome", "ReadOnlyPaths", "DynamicUser"}) {
    EXPECT_EQ(unit.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(unit.find("ExecStart=" + *EscapeExecPath(env().ExecutablePath()) + "\n"), std::string::npos);
  EXPECT_EQ(fake.calls(), "daemon-reload\nenable qrv-vedad-eza-zazizud.service\n");

  // A stopped service is removed without a stop.
  EXPECT_EQ(Run(fake, RemoveService), "QRV Vedad eza Zazizud removed.\n");
  EXPECT_FALSE(FileExists(Unit()));
  EXPECT_EQ(testing::Count(fake.calls(), "stop "), 0);

  // Removing again: the service is not there.
  EXPECT_EQ(Run(fake, RemoveService).rfind("OpenService failed - ", 0), 0u);
}

TEST_F(InstallTest, RemovingARunningServiceStopsItFirst) {
  FakeSystemctl fake(dir_, "", "active");
  Run(fake, InstallService);
  EXPECT_EQ(Run(fake, RemoveService),
            "Stopping QRV Vedad eza Zazizud.\nQRV Vedad eza Zazizud stopped.\n"
            "QRV Vedad eza Zazizud removed.\n");
  EXPECT_NE(fake.calls().find("stop qrv-vedad-eza-zazizud.service\nis-active "
                              "qrv-vedad-eza-zazizud.service\ndisable qrv-vedad-eza-zazizud.service\n"),
            std::string::npos);
  EXPECT_FALSE(FileExists(Unit()));
}

// Each failing step prints its own line with systemctl's own words, and a
// failed install leaves no unit behind (or the previous one, as it was).
TEST_F(InstallTest, FailuresAreReportedInSystemctlsWords) {
  {
    ScopedEnvVar units("VELK_UNIT_DIR", (dir_ / "no-such-dir").c_str());
    ::testing::internal::CaptureStdout();
    InstallService();
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("OpenSCManager failed - ", 0), 0u);
  }
  TempDir other;
  FakeSystemctl failing_enable(other, "enable");
  const std::string expected = "CreateService failed - Failed to enable unit: Access denied (" +
                               failing_enable.script() +
                               " enable qrv-vedad-eza-zazizud.service: exit status 4)\n";
  EXPECT_EQ(Run(failing_enable, InstallService), expected);
  EXPECT_FALSE(FileExists(Unit()));
  // daemon-reload again, so the service manager forgets the unit it loaded.
  EXPECT_EQ(failing_enable.calls(),
            "daemon-reload\nenable qrv-vedad-eza-zazizud.service\ndaemon-reload\n");

  WriteFile(Unit(), "[Unit]\nDescription=as installed before\n");
  EXPECT_EQ(Run(failing_enable, InstallService), expected);
  EXPECT_EQ(ReadFile(Unit()), "[Unit]\nDescription=as installed before\n");

  TempDir third;
  FakeSystemctl failing_disable(third, "disable");
  EXPECT_EQ(Run(failing_disable, RemoveService).rfind(
                "DeleteService failed - Failed to disable unit: Access denied (", 0),
            0u);
  EXPECT_TRUE(FileExists(Unit()));  // its links still point at it

  {
    ScopedEnvVar ctl("VELK_SYSTEMCTL", (dir_ / "no-such-systemctl").c_str());
    ScopedEnvVar units("VELK_UNIT_DIR", units_.c_str());
    ::testing::internal::CaptureStdout();
    InstallService();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "CreateService failed - " + dir_ / "no-such-systemctl" +
                  " daemon-reload: No such file or directory (0x2)\n");
  }
}

TEST(UnitTest, ExecStartIsEscapedBySystemdsRules) {
  struct Case {
    std::string path;
    std::optional<std::string> escaped;
  } cases[] = {
      {"/opt/QRV/BIN/dozurav", "/opt/QRV/BIN/dozurav"},
      {"/opt/My Apps/BIN/dozurav", "\"/opt/My Apps/BIN/dozurav\""},
      {"/opt/100%/BIN/dozurav", "/opt/100%%/BIN/dozurav"},
      {"/opt/$HOME;x/dozurav", "\"/opt/$HOME;x/dozurav\""},
      {"/opt/Caf\xC3\xA9/dozurav", "/opt/Caf\xC3\xA9/dozurav"},
      // Paths systemd runs no program from, however escaped.
      {"/opt/a\\b/dozurav", std::nullopt},
      {"/opt/say \"hi\"/dozurav", std::nullopt},
      {"/opt/it's/dozurav", std::nullopt},
      {"/opt/tab\there/dozurav", std::nullopt},
      {"/opt/Caf\xE9/dozurav", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeExecPath(c.path), c.escaped) << c.path;
}

TEST_F(InstallTest, APathSystemdCannotRunIsRefused) {
  FakeRunEnv exe_env(0, dir_ / "it's here/BIN/dozurav");
  FakeSystemctl fake(dir_);
  std::string out;
  {
    ScopedEnv use(&exe_env);
    out = Run(fake, InstallService);
  }
  EXPECT_EQ(out, "Unable to install QRV Vedad eza Zazizud - systemd runs no program whose path holds a "
                 "quote, a backslash, a control character or text that is not UTF-8: " +
                     dir_ / "it's here/BIN/dozurav\n");
  EXPECT_FALSE(FileExists(Unit()));
  EXPECT_FALSE(FileExists(dir_ / "calls.txt"));
}

// The unit -install writes for a path with a space, "%", "$" and ";"
// passes systemd-analyze verify without a message (the path
// escaped wrongly names a program that is not there) and keeps its
// exposure score.
TEST(UnitTest, GeneratedUnitPassesSystemdAnalyze) {
  if (::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/setup installs systemd)";
  }
  TempDir dir;
  const std::string bin_dir = dir / "My Apps 100% $x;y/BIN/";
  ASSERT_EQ(env().MkDirs(bin_dir), 0);
  const std::string exe = bin_dir + "dozurav";
  WriteFile(exe, "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  const std::string unit = dir / "qrv-vedad-eza-zazizud.service";
  WriteFile(unit, UnitFileText(exe));

  const std::string out = dir / "analyze.txt";
  std::string verify = "systemd-analyze verify '" + unit + "' >'" + out + "' 2>&1";
  EXPECT_EQ(::system(verify.c_str()), 0) << ReadFile(out);
  EXPECT_EQ(ReadFile(out), "");
  std::string security = "systemd-analyze security --offline=yes --threshold=32 '" + unit + "' >'" +
                         out + "' 2>&1";
  EXPECT_EQ(::system(security.c_str()), 0) << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("Overall exposure level for qrv-vedad-eza-zazizud.service: "),
            std::string::npos)
      << ReadFile(out);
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
  EXPECT_EQ(RunToEnd({}), std::string(kUsageLines) +
                              "StartServiceCtrlDispatcher failed: 1063\n"
                              "Not started by systemd: run dozurav -debug to run in this console, "
                              "dozurav --help for more.\n");
}

// Help names the program, every run mode and switch, the settings file in
// use and the console's address, and does nothing else: no settings file
// is written, nothing is installed.
TEST_F(ExecutableTest, HelpAndVersion) {
  WriteFile(dir_ / "VELK.INI", "[velk]\nbaseport=6123\n");
  FakeSystemctl fake(dir_);
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"},
                                        {"-install", "--help"}, {"--version", "-h"}}) {
    std::string help = RunToEnd(args);
    EXPECT_EQ(help.rfind("Usage: dozurav ", 0), 0u) << help;
    for (const char* word : {"-debug", "-install", "-remove", "--help", "--version", "-delete", "-dup",
                             "-noconfirm", "-temp=", "-final=", "-id=", "-verbose"}) {
      EXPECT_NE(help.find(word), std::string::npos) << word;
    }
    EXPECT_NE(help.find("Settings file: " + dir_ / "VELK.INI"), std::string::npos) << help;
    EXPECT_NE(help.find("Console:       http://127.0.0.1:6123/\n"), std::string::npos) << help;
    EXPECT_EQ(help.find("QRV Vedad eza Zazizud -install"), std::string::npos);
    EXPECT_EQ(help.find("StartServiceCtrlDispatcher"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(dir_ / "VELK.INI"), "[velk]\nbaseport=6123\n");
  EXPECT_FALSE(FileExists(dir_ / "qrv-vedad-eza-zazizud.service"));
  EXPECT_EQ(RunToEnd({"--version"}), "dozurav 1.1.8\n");
}

// Without a baseport key the console listens on 5000, the port its settings
// page shows. Run in a network namespace of its own, so port 5000 of the
// machine is not touched.
TEST_F(ExecutableTest, MissingBaseportMeans5000) {
  if (::system("unshare -n true 2>/dev/null") != 0 || ::system("command -v ip curl >/dev/null") != 0) {
    GTEST_SKIP() << "needs unshare -n (root), ip and curl";
  }
  WriteFile(dir_ / "VELK.INI", "[velk]\nlog_path=" + log_ + "\nfinal_file_path=" + dir_.path() + "DATA/\n");
  const std::string script = dir_ / "in_namespace.sh";
  WriteFile(script,
            "ip link set lo up\n"
            "'" DOZ_BINARY "' -debug >'" + dir_ / "client.txt" + "' 2>&1 &\n"
            "for i in $(seq 1 100); do\n"
            "  if curl -fsS 'http://127.0.0.1:5000/xconfig_cgi?cmd=get'; then break; fi\n"
            "  sleep 0.2\n"
            "done\n"
            "kill -INT $!; wait $!\n");
  ChildProcess child;
  ASSERT_TRUE(child.Start({"/usr/bin/unshare", "-n", "/bin/sh", script}, Env(false), out_));
  int status = -1;
  ASSERT_TRUE(child.WaitExit(60000, &status));
  std::string page = ReadFile(out_);
  EXPECT_NE(page.find("<baseport>5000</baseport>"), std::string::npos) << page << ReadFile(dir_ / "client.txt");
  EXPECT_NE(ReadFile(dir_ / "client.txt").find("HTTP Server open on port 5000 "), std::string::npos);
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

// The service host: command line, install and remove against a fake
// systemctl, and the real executable in console and service mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/ini.h"
#include "service/service.h"
#include "settings/setting_keys.h"
#include "settings/settings.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/fault_env.h"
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
      {{"-debug", "-DeBuG"}, RunMode::kDebug, false, false, true, 1234, 3},  // one mode, twice
      {{"-remove"}, RunMode::kRemove, false, false, true, 1234, 3},
      {{"/Password"}, RunMode::kPassword, false, false, true, 1234, 3},
      // Service mode reads the settings file: without the keys, the table's meaning.
      {{}, RunMode::kService, true, true, false, 1234, 3},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.refusal, "") << joined;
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

// An argument that is no run mode, nor a switch of the mode given, is
// refused by name, and nothing is read or written: not even -install's
// settings.
TEST(CommandLineTest, WhatIsNotTakenIsRefusedByName) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  const struct {
    std::vector<std::string> args;
    const char* refusal;
  } cases[] = {
      {{"-bogus"}, "unknown switch -bogus"},
      {{"--debug"}, "unknown switch --debug (did you mean -debug?)"},
      {{"-debug", "--noconfirm"}, "unknown switch --noconfirm (did you mean -noconfirm?)"},
      {{"-temp"}, "switch -temp needs a value: -temp=DIR"},
      {{"-debug", "-ID"}, "switch -ID needs a value: -id=N"},
      {{"-debug", "-frobnicate"}, "unknown switch -frobnicate"},
      {{"-debug", "-debugger"}, "unknown switch -debugger"},
      {{"/delete", "-debug"}, "unknown switch /delete"},  // switches need "-"
      {{"debug"}, "unknown argument debug (did you mean -debug?)"},
      {{"-debug", ""}, "empty argument"},
      {{"-install", "-remove"}, "two run modes at once: -install and -remove"},
      {{"-debug", "/install", "-remove"}, "two run modes at once: -debug and /install"},
      {{"-delete"}, "switch -delete needs a run mode (-install or -debug)"},
      {{"-id=3"}, "switch -id=3 needs a run mode (-debug)"},
      {{"-install", "-bogus", "-delete"}, "unknown switch -bogus"},
      {{"-install", "-id=42", "-remove"}, "two run modes at once: -install and -remove"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ParseCommandLine(c.args).refusal, c.refusal) << joined;
  }
  EXPECT_FALSE(FileExists(dir / "VELK.INI"));
  // Help is given whatever else is there.
  EXPECT_EQ(ParseCommandLine({"-bogus", "--help"}).mode, RunMode::kHelp);
}

// A switch the run mode does nothing with is said, and the mode runs as
// without it: -install writes client_id=1234 whatever -id= says, and
// -remove takes no switch at all.
TEST(CommandLineTest, SwitchesTheModeDoesNothingWithAreWarnings) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  const struct {
    std::vector<std::string> args;
    RunMode mode;
    std::vector<std::string> warnings;
    bool dup;
    int id;
  } cases[] = {
      {{"-install", "-id=42"}, RunMode::kInstall,
       {"switch -id=42 does nothing with -install: it writes client_id=1234"}, false, 1234},
      {{"-verbose4", "/INSTALL", "-dup"}, RunMode::kInstall,
       {"switch -verbose4 does nothing with /INSTALL"}, true, 1234},
      {{"-remove", "-dup"}, RunMode::kRemove, {"switch -dup does nothing with -remove"}, false,
       1234},
      {{"-password", "-final=/f/", "-id=3"}, RunMode::kPassword,
       {"switch -final=/f/ does nothing with -password", "switch -id=3 does nothing with -password"},
       false, 1234},
      {{"-debug", "-id=42", "-dup", "-verbose"}, RunMode::kDebug, {}, true, 42},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.refusal, "") << joined;
    EXPECT_EQ(cl.mode, c.mode) << joined;
    EXPECT_EQ(cl.warnings, c.warnings) << joined;
    EXPECT_EQ(cl.overwrite_files, c.dup) << joined;
    EXPECT_EQ(cl.client_id, c.id) << joined;
  }
  EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", "client_id"), "1234");
}

// What a settings file without delete_files, overwrite_files and
// confirm_files means (1, 1, 0), and what -install and the package write
// without switches (0, 0, 1), side by side.
TEST(CommandLineTest, MissingSwitchKeysKeepTheirMeaningWhileInstallWritesThemOut) {
  TempDir dir;
  ScopedSettingsFile ini(dir / "VELK.INI");
  WriteFile(dir / "VELK.INI", "[velk]\nbaseport=6000\n");
  const CommandLine missing = ParseCommandLine({});
  EXPECT_TRUE(missing.delete_files);
  EXPECT_TRUE(missing.overwrite_files);
  EXPECT_FALSE(missing.confirm_files);
  EXPECT_EQ(missing.client_id, 1234);
  const Settings s;
  const struct {
    const char* key;
    int missing, installed;
  } keys[] = {{"delete_files", 1, 0}, {"overwrite_files", 1, 0}, {"confirm_files", 0, 1},
              {"client_id", 1234, 1234}};
  for (const auto& k : keys) EXPECT_EQ(s.ReadInt(k.key), k.missing) << k.key;
  ParseCommandLine({"-install"});
  const std::string package = DefaultSettingsFile();
  for (const auto& k : keys) {
    EXPECT_EQ(s.ReadInt(k.key, -1), k.installed) << k.key;
    EXPECT_NE(package.find(StrFormat("\n%s=%d\n", k.key, k.installed)), std::string::npos) << k.key;
  }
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

  // The package ships the same values: one table holds them.
  for (const char* key : {"delete_files", "overwrite_files", "confirm_files", "client_id"}) {
    EXPECT_EQ(IniRead(dir / "VELK.INI", "velk", key), std::string(SettingInstallValue(key))) << key;
  }

  ParseCommandLine({"-install", "-delete", "-dup", "-noconfirm", "-temp=/t/", "-final=/f/"});
  EXPECT_EQ(s.ReadInt("delete_files", -1), 1);
  EXPECT_EQ(s.ReadInt("overwrite_files", -1), 1);
  EXPECT_EQ(s.ReadInt("confirm_files", -1), 0);
  EXPECT_EQ(s.ReadInt("client_id", -1), 1234);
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

// A fake systemctl that records its arguments. `is-system-running`
// answers `system` ("running", or "offline" where systemd does not run,
// with exit status 1 as the real one); `is-active` answers the state in
// state.txt ("active" until a stop makes it "inactive"); a verb named in
// fail_verb fails with a message on standard error.
class FakeSystemctl {
 public:
  explicit FakeSystemctl(const TempDir& dir, const std::string& fail_verb = "",
                         const std::string& state = "inactive", const std::string& system = "running")
      : script_(dir / "systemctl"), calls_(dir / "calls.txt"), state_(dir / "state.txt") {
    WriteFile(state_, state + "\n");
    WriteFile(script_, "#!/bin/sh\necho \"$*\" >> '" + calls_ +
                           "'\n"
                           "if [ \"$1\" = '" + fail_verb + "' ]; then\n"
                           "  echo \"Failed to $1 unit: Access denied\" >&2; exit 4\n"
                           "fi\n"
                           "case \"$1\" in\n"
                           "  is-system-running) echo " + system + "; [ " + system + " = running ];;\n"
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

// What an action printed, and whether it said it succeeded.
struct Printed {
  std::string out, err;
  bool ok = false;
};

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() { ::mkdir(units_.c_str(), 0755); }
  std::string Unit() const { return units_ + "/qrv-vedad-eza-zazizud.service"; }
  // Runs `action` against `fake` on the unit folder `units` (default: one
  // that exists).
  template <typename Action>
  Printed Run(const FakeSystemctl& fake, Action action, const std::string& units = "") {
    ScopedEnvVar ctl("VELK_SYSTEMCTL", fake.script().c_str());
    ScopedEnvVar dir("VELK_UNIT_DIR", (units.empty() ? units_ : units).c_str());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Printed p;
    p.ok = action();
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
  }
  static bool Install() { return InstallService(); }

  TempDir dir_;
  std::string units_ = dir_ / "units";
};

TEST_F(InstallTest, InstallAndRemoveTheUnit) {
  FakeSystemctl fake(dir_);
  Printed installed = Run(fake, Install);
  EXPECT_TRUE(installed.ok);
  EXPECT_EQ(installed.out, "QRV Vedad eza Zazizud installed.\n");
  EXPECT_EQ(installed.err, "");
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
  EXPECT_EQ(fake.calls(), "is-system-running\ndaemon-reload\nenable qrv-vedad-eza-zazizud.service\n");

  // A stopped service is removed without a stop.
  Printed removed = Run(fake, RemoveService);
  EXPECT_TRUE(removed.ok);
  EXPECT_EQ(removed.out, "QRV Vedad eza Zazizud removed.\n");
  EXPECT_FALSE(FileExists(Unit()));
  EXPECT_EQ(testing::Count(fake.calls(), "stop "), 0);

  // Removing again: the service is not there, and the line says where it was looked for.
  Printed again = Run(fake, RemoveService);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "OpenService failed - No such file or directory (0x2): no unit " + Unit() +
                           "\nNothing was removed: the service is not installed in " + units_ +
                           "/ (VELK_UNIT_DIR names another unit folder).\n");
}

// Where systemd does not run (a container, a chroot), the unit is written
// and enabled without a reload, and -install ends by saying the service is
// not started and what to run instead.
TEST_F(InstallTest, WithoutSystemdTheUnitIsEnabledNotStarted) {
  TempDir ini_dir;
  ScopedSettingsFile ini(ini_dir / "VELK.INI");
  WriteFile(ini_dir / "VELK.INI", "[velk]\nbaseport=6123\n");
  FakeSystemctl offline(dir_, "", "inactive", "offline");
  bool systemd_runs = true;
  Printed installed = Run(offline, [&] { return InstallService(&systemd_runs); });
  EXPECT_TRUE(installed.ok);
  EXPECT_FALSE(systemd_runs);
  EXPECT_EQ(offline.calls(), "is-system-running\nenable qrv-vedad-eza-zazizud.service\n");
  EXPECT_TRUE(FileExists(Unit()));
  EXPECT_EQ(InstallNextSteps(false),
            "systemd is not running here: the service is enabled but not started; start it with "
            "`systemctl start qrv-vedad-eza-zazizud` once systemd runs, or run `" +
                env().ExecutablePath() + " -debug`.\nConsole, once it runs: http://127.0.0.1:6123/\n");
  EXPECT_EQ(InstallNextSteps(true),
            "Start it: systemctl start qrv-vedad-eza-zazizud\n"
            "Console, once it runs: http://127.0.0.1:6123/\n");
  WriteFile(ini_dir / "VELK.INI", "[velk]\nconsole_address=::1\n");
  EXPECT_NE(InstallNextSteps(true).find("Console, once it runs: http://[::1]:5000/\n"),
            std::string::npos);
}

TEST_F(InstallTest, RemovingARunningServiceStopsItFirst) {
  FakeSystemctl fake(dir_, "", "active");
  Run(fake, Install);
  EXPECT_EQ(Run(fake, RemoveService).out,
            "Stopping QRV Vedad eza Zazizud.\nQRV Vedad eza Zazizud stopped.\n"
            "QRV Vedad eza Zazizud removed.\n");
  EXPECT_NE(fake.calls().find("stop qrv-vedad-eza-zazizud.service\nis-active "
                              "qrv-vedad-eza-zazizud.service\ndisable qrv-vedad-eza-zazizud.service\n"),
            std::string::npos);
  EXPECT_FALSE(FileExists(Unit()));
}

// Each failing step prints its own line, naming the folder, file or
// command that failed, then what to do next; the action reports failure,
// and a failed install leaves no unit behind (or the previous one, as it
// was).
TEST_F(InstallTest, FailuresNameWhatFailedAndWhatToDo) {
  FakeSystemctl fake(dir_);
  for (const std::string& units : {dir_ / "no-such-dir", dir_ / "calls.txt"}) {
    WriteFile(dir_ / "calls.txt", "");
    Printed p = Run(fake, Install, units);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err.rfind("OpenSCManager failed - ", 0), 0u) << p.err;
    EXPECT_NE(p.err.find(": unit folder " + units + "/\nThe service was not installed. Is systemd "
                         "installed here? Create the folder, or name the unit folder with "
                         "VELK_UNIT_DIR, then run `dozurav -install` again.\n"),
              std::string::npos)
        << p.err;
    p = Run(fake, RemoveService, units);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err.rfind("OpenSCManager failed - ", 0), 0u) << p.err;
  }

  {
    testing::FaultEnv faults(Env::Default());
    ScopedEnv use(&faults);
    faults.Fail(testing::FaultEnv::kCreate, "/units/", EACCES);
    Printed p = Run(fake, Install);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, "CreateService failed - Permission denied (0xd): cannot write " + Unit() +
                         "\nThe service was not installed: run `dozurav -install` as root, on a unit "
                         "folder that is writable and not full.\n");
  }
  EXPECT_FALSE(FileExists(Unit()));

  TempDir other;
  FakeSystemctl failing_enable(other, "enable");
  const std::string expected = "CreateService failed - Failed to enable unit: Access denied (" +
                               failing_enable.script() +
                               " enable qrv-vedad-eza-zazizud.service: exit status 4)\n";
  Printed p = Run(failing_enable, Install);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, expected + "The service was not installed. Do what systemctl says (is this run as "
                              "root?), then run `dozurav -install` again.\n");
  EXPECT_FALSE(FileExists(Unit()));
  // daemon-reload again, so the service manager forgets the unit it loaded.
  EXPECT_EQ(failing_enable.calls(),
            "is-system-running\ndaemon-reload\nenable qrv-vedad-eza-zazizud.service\ndaemon-reload\n");

  WriteFile(Unit(), "[Unit]\nDescription=as installed before\n");
  EXPECT_EQ(Run(failing_enable, Install).err.rfind(expected + "The unit installed before is kept", 0), 0u);
  EXPECT_EQ(ReadFile(Unit()), "[Unit]\nDescription=as installed before\n");

  TempDir third;
  FakeSystemctl failing_disable(third, "disable");
  p = Run(failing_disable, RemoveService);
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err.rfind("DeleteService failed - Failed to disable unit: Access denied (", 0), 0u);
  EXPECT_NE(p.err.find(" disable qrv-vedad-eza-zazizud.service: exit status 4)\nThe service stays "
                       "installed."),
            std::string::npos)
      << p.err;
  EXPECT_TRUE(FileExists(Unit()));  // its links still point at it

  // A service that does not stop is removed, but the removal says it failed.
  TempDir fourth;
  FakeSystemctl failing_stop(fourth, "stop", "active");
  p = Run(failing_stop, RemoveService);
  EXPECT_FALSE(p.ok);
  EXPECT_NE(p.out.find("QRV Vedad eza Zazizud failed to stop.\nQRV Vedad eza Zazizud removed.\n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(p.err.rfind("The service may still run: see `systemctl status ", 0), 0u) << p.err;

  {
    ScopedEnvVar ctl("VELK_SYSTEMCTL", (dir_ / "no-such-systemctl").c_str());
    ScopedEnvVar units("VELK_UNIT_DIR", units_.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(InstallService());
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                  "CreateService failed - " + dir_ / "no-such-systemctl" +
                  " enable qrv-vedad-eza-zazizud.service: No such file or directory (0x2)\n",
                  0),
              0u);
  }
}

// A failed enable takes the unit back to what it was; a step back that
// fails too is told, never reported as done.
TEST_F(InstallTest, AStepBackThatFailsIsTold) {
  // The new unit takes its place; putting the old one back, or deleting
  // the new one, fails.
  class StepBackFails : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    int Rename(const std::string& from, const std::string& to) override {
      if (to.find("/units/") != std::string::npos && renames_++ > 0) return EIO;
      return EnvWrapper::Rename(from, to);
    }
    int Unlink(const std::string& path) override {
      if (path.find("/units/") != std::string::npos) return EACCES;
      return EnvWrapper::Unlink(path);
    }

   private:
    int renames_ = 0;
  };
  TempDir other;
  FakeSystemctl failing_enable(other, "enable");
  {
    StepBackFails faults(Env::Default());
    ScopedEnv use(&faults);
    Printed p = Run(failing_enable, Install);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.err.find("\nThe service was not installed, but its unit " + Unit() +
                         " could not be deleted (Permission denied"),
              std::string::npos)
        << p.err;
  }
  EXPECT_TRUE(FileExists(Unit()));

  const std::string before = "[Unit]\nDescription=as installed before\n";
  WriteFile(Unit(), before);
  {
    StepBackFails faults(Env::Default());
    ScopedEnv use(&faults);
    Printed p = Run(failing_enable, Install);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.err.find("\nThe unit installed before could not be put back (Input/output error"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(p.err.find("kept as it was"), std::string::npos) << p.err;
  }
  EXPECT_NE(ReadFile(Unit()), before);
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
  Printed p;
  {
    ScopedEnv use(&exe_env);
    p = Run(fake, Install);
  }
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.err, "Unable to install QRV Vedad eza Zazizud - systemd runs no program whose path holds "
                   "a quote, a backslash, a control character or text that is not UTF-8: " +
                       dir_ / "it's here/BIN/dozurav\nThe service was not installed: move the "
                              "program's folder to a path without them, then run `dozurav -install` "
                              "there.\n");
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
  // Runs the executable (or `argv` as given, when its first word is not an
  // option) to its end; what it printed (standard output and error).
  std::string RunToEnd(const std::vector<std::string>& args, int exit_status = 0,
                       const std::vector<std::pair<std::string, std::string>>& more_env = {}) {
    ChildProcess child;
    std::vector<std::string> argv;
    if (args.empty() || args[0].empty() || args[0][0] != '/') argv.push_back(DOZ_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> vars = Env(false);
    vars.insert(vars.end(), more_env.begin(), more_env.end());
    EXPECT_TRUE(child.Start(argv, vars, out_));
    int status = -1;
    EXPECT_TRUE(child.WaitExit(20000, &status));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), exit_status) << ReadFile(out_);
    return ReadFile(out_);
  }

  TempDir dir_;
  std::string log_ = dir_ / "log.txt";
  std::string out_ = dir_ / "out.txt";
  std::string notify_ = dir_ / "notify.sock";
};

TEST_F(ExecutableTest, ServiceModeOutsideTheServiceManager) {
  EXPECT_EQ(RunToEnd({}, kExitFailed), std::string(kUsageLines) +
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

// -install prints the usage lines after "installed", and ends with the
// command that starts the service and the console's address.
TEST_F(ExecutableTest, InstallEndsWithHowToStartAndTheConsole) {
  WriteFile(dir_ / "VELK.INI", "[velk]\nbaseport=6123\n");
  FakeSystemctl fake(dir_);
  EXPECT_EQ(RunToEnd({"-install"}), std::string("QRV Vedad eza Zazizud installed.\n") + kUsageLines +
                                        "Start it: systemctl start qrv-vedad-eza-zazizud\n"
                                        "Console, once it runs: http://127.0.0.1:6123/\n");
  EXPECT_EQ(IniRead(dir_ / "VELK.INI", "velk", "confirm_files"), "1");
}

// A refused command line prints one line naming what was refused and
// exits 2, and nothing runs: no settings written, no systemctl called.
// Failures of -install, -remove and -password exit 1 with the line of the
// step that failed and what to do next instead of the usage lines.
TEST_F(ExecutableTest, FailuresExitNonZeroWithOneLineAndTheNextStep) {
  FakeSystemctl fake(dir_);
  const std::string ini = ReadFile(dir_ / "VELK.INI");
  const std::string see = "; see `dozurav --help`\n";
  const struct {
    std::vector<std::string> args;
    std::string printed;
  } refused[] = {
      {{"-bogus"}, "dozurav: unknown switch -bogus" + see},
      {{"--debug"}, "dozurav: unknown switch --debug (did you mean -debug?)" + see},
      {{"-temp"}, "dozurav: switch -temp needs a value: -temp=DIR" + see},
      {{"-debug", "-frobnicate"}, "dozurav: unknown switch -frobnicate" + see},
      {{"-install", "-remove"}, "dozurav: two run modes at once: -install and -remove" + see},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(RunToEnd(c.args, kExitUsage), c.printed) << c.args[0];
  }
  EXPECT_EQ(ReadFile(dir_ / "VELK.INI"), ini);
  EXPECT_FALSE(FileExists(dir_ / "calls.txt"));

  // -install: the unit folder missing; the settings file's folder missing.
  // A failed install leaves the settings file as it was.
  const std::string missing_units = dir_ / "no-units";
  std::string out = RunToEnd({"-install"}, kExitFailed, {{"VELK_UNIT_DIR", missing_units}});
  EXPECT_EQ(out, "OpenSCManager failed - No such file or directory (0x2): unit folder " + missing_units +
                     "/\nThe service was not installed. Is systemd installed here? Create the "
                     "folder, or name the unit folder with VELK_UNIT_DIR, then run `dozurav "
                     "-install` again.\n");
  EXPECT_EQ(ReadFile(dir_ / "VELK.INI"), ini);
  {
    FakeSystemctl failing_enable(dir_, "enable");
    out = RunToEnd({"-install", "-dup"}, kExitFailed);
    EXPECT_EQ(out.rfind("CreateService failed - Failed to enable unit: Access denied", 0), 0u) << out;
    EXPECT_EQ(ReadFile(dir_ / "VELK.INI"), ini);
    EXPECT_FALSE(FileExists(dir_ / "qrv-vedad-eza-zazizud.service"));
    // Without a settings file before, none is left behind.
    const std::string new_ini = dir_ / "new/VELK.INI";
    ASSERT_EQ(env().MkDirs(dir_ / "new/"), 0);
    RunToEnd({"-install"}, kExitFailed, {{"VELK_INI", new_ini}});
    EXPECT_FALSE(FileExists(new_ini));
    ASSERT_EQ(env().Unlink(dir_ / "calls.txt"), 0);
  }
  const std::string lost_ini = dir_ / "no-folder/VELK.INI";
  out = RunToEnd({"-install"}, kExitFailed, {{"VELK_INI", lost_ini}});
  EXPECT_EQ(out, "Unable to complete the settings file " + lost_ini +
                     " - No such file or directory (0x2)\nThe service was not installed: make the "
                     "settings file writable by root (VELK_INI names another), then run `dozurav "
                     "-install` again.\n");
  EXPECT_FALSE(FileExists(dir_ / "qrv-vedad-eza-zazizud.service"));
  EXPECT_FALSE(FileExists(dir_ / "calls.txt"));

  // -remove: nothing installed there; then systemctl refusing to disable.
  out = RunToEnd({"-remove"}, kExitFailed);
  EXPECT_EQ(out.rfind("OpenService failed - No such file or directory (0x2): no unit " + dir_.path() +
                          "qrv-vedad-eza-zazizud.service\nNothing was removed",
                      0),
            0u)
      << out;
  WriteFile(dir_ / "qrv-vedad-eza-zazizud.service", "[Unit]\n");
  FakeSystemctl failing_disable(dir_, "disable");
  out = RunToEnd({"-remove"}, kExitFailed);
  EXPECT_EQ(out.rfind("DeleteService failed - Failed to disable unit: Access denied (" + dir_ / "systemctl" +
                          " disable qrv-vedad-eza-zazizud.service: exit status 4)\nThe service stays "
                          "installed.",
                      0),
            0u)
      << out;
  EXPECT_EQ(out.find("StartServiceCtrlDispatcher"), std::string::npos);

  // A switch -install does nothing with: said, and installed all the same.
  out = RunToEnd({"-install", "-id=42"});
  EXPECT_EQ(out.rfind("dozurav: switch -id=42 does nothing with -install: it writes "
                      "client_id=1234; going on without it\nQRV Vedad eza Zazizud installed.\n",
                      0),
            0u)
      << out;
  EXPECT_EQ(IniRead(dir_ / "VELK.INI", "velk", "client_id"), "1234");
  EXPECT_TRUE(FileExists(dir_ / "qrv-vedad-eza-zazizud.service"));

  // -password: the settings file cannot be written.
  out = RunToEnd({"/bin/sh", "-c", "printf 'night shift\\n' | '" DOZ_BINARY "' -password"}, kExitFailed,
                 {{"VELK_INI", lost_ini}});
  EXPECT_EQ(out, "The password could not be stored in " + lost_ini +
                     " (No such file or directory); nothing changed. Run `dozurav -password` as "
                     "root, with the settings file's folder present and writable (VELK_INI names "
                     "another file).\n");
}

// A settings file that cannot be read is named once at start, on standard
// error and in the event log, and the client runs on the defaults.
TEST_F(ExecutableTest, ASettingsFileThatCannotBeReadIsNamedAtStart) {
  // A copy of the program, so the log it derives without settings lands
  // in this test's folder.
  ASSERT_EQ(env().MkDirs(dir_ / "BIN/"), 0);
  ASSERT_EQ(env().CopyFile(DOZ_BINARY, dir_ / "BIN/dozurav"), 0);
  const std::string folder = dir_ / "a-folder";
  ASSERT_EQ(env().MkDirs(folder), 0);
  const struct {
    std::string ini, problem;
  } cases[] = {
      {dir_ / "no-folder/VELK.INI",
       "Settings file " + dir_ / "no-folder/VELK.INI" +
           " cannot be read (No such file or directory): running on defaults; its folder " +
           dir_ / "no-folder/" + " does not exist, so no setting can be saved."},
      {folder, "Settings file " + folder + " cannot be read (Is a directory): running on defaults."},
  };
  for (const auto& c : cases) {
    const std::string out =
        RunToEnd({dir_ / "BIN/dozurav", "-debug", "-id=0"}, kExitDone, {{"VELK_INI", c.ini}});
    EXPECT_EQ(testing::Count(out, c.problem + "\n"), 1) << out;
    const std::string log = ReadFile(dir_ / "BIN/qrvsf_log.txt");
    EXPECT_EQ(testing::Count(log, "\t3\t" + c.problem + "\r\n"), 1) << log;
  }
  EXPECT_FALSE(FileExists(dir_ / "no-folder"));
}

// A console port another program holds is named once, with its cause, not
// once a second; the client goes on and stops as asked.
TEST_F(ExecutableTest, APortInUseIsToldOnce) {
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  WriteFile(dir_ / "VELK.INI", "[velk]\nlog_path=" + log_ + "\nfinal_file_path=" + dir_.path() +
                                   "DATA/\nconsole_address=127.0.0.1\nbaseport=" +
                                   std::to_string(port) + "\n");
  ChildProcess child;
  ASSERT_TRUE(child.Start({DOZ_BINARY, "-debug"}, Env(false), out_));
  // Attempts at 0, 1 and 3 s.
  ::usleep(3500 * 1000);
  ASSERT_TRUE(child.Signal(SIGINT));
  int status = -1;
  ASSERT_TRUE(child.WaitExit(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(held);
  const std::string out = ReadFile(out_);
  const std::string cause =
      "Console port " + std::to_string(port) + " on 127.0.0.1 is used by another program";
  EXPECT_EQ(testing::Count(out, cause + ": the console is closed; trying again in 1 s, then less "
                                        "often (at least every 60 s).\n"),
            1)
      << out;
  EXPECT_EQ(testing::Count(out, "HTTP Socket Error\n"), 1) << out;
  const std::string log = ReadFile(log_);
  EXPECT_EQ(testing::Count(log, "Error opening"), 1) << log;
  EXPECT_EQ(testing::Count(log, "\t3\tError opening QRV Vedad eza Zazizud connection: " +
                                    std::to_string(EADDRINUSE) + ". " + cause),
            1)
      << log;
}

TEST_F(ExecutableTest, ConsoleModeWithoutClientIdStartsNothing) {
  // A port it could open (it opens none without a client id).
  WriteFile(dir_ / "VELK.INI", "[velk]\nlog_path=" + log_ + "\nbaseport=5000\n");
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

// Values of the settings file the client cannot take as they stand are
// named at start, each once, with what the client does instead.
TEST_F(ExecutableTest, ValuesOutOfRangeAreNamedAtStart) {
  const std::string ini = dir_ / "VELK.INI";
  WriteFile(ini, "[velk]\nlog_path=" + log_ +
                     "\ninbox_freq=5\nmin_free_mb=-5\nparallel_downloads=99\nrw_duration=abc\n"
                     "baseport=abc\nrw_start_hr=24\nstats_report_freq=30\n");
  const std::string out = RunToEnd({"-debug", "-id=0"});
  const std::string log = ReadFile(log_);
  for (const std::string line : {
           "Setting baseport=abc is not a number: it reads as 0 and the console cannot open (a "
           "port is 1 to 65535)",
           "Setting inbox_freq=5 is below 30: the inbox thread waits 30 minutes between passes",
           "Setting min_free_mb=-5 is below 0: downloads keep no free space (as with 0)",
           "Setting parallel_downloads=99 is above 16: 16 downloads run at once",
           "Setting rw_start_hr=24 is above 23: every time is inside the reporting window",
           "Setting rw_duration=abc is not a number: it reads as 0: the reporting window is one "
           "second a day"}) {
    EXPECT_EQ(testing::Count(out, line + " (" + ini + ").\n"), 1) << line << "\n" << out;
    EXPECT_EQ(testing::Count(log, "\t2\t" + line + " (" + ini + ").\r\n"), 1) << line << "\n" << log;
  }
  EXPECT_EQ(out.find("stats_report_freq"), std::string::npos) << out;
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

// The service manager on Linux, systemd: the unit file and the systemctl
// calls that enable, start, stop and disable it. Every failure ends with
// what failed and what to do next, and a step taken back is told as such.
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "platform/env.h"
#include "platform/std_streams.h"
#include "service/service.h"
#include "service/service_manager.h"
#include "settings/settings.h"

namespace doz {
namespace {

// What one systemctl call said and how it ended.
struct SystemctlResult {
  bool ok = false;
  std::string output;  // its standard output and error
  std::string failure;  // why it failed, in systemctl's own words where it gave some
};

SystemctlResult RunSystemctl(const std::vector<std::string>& verb_args) {
  std::vector<std::string> argv{env().GetEnv("VELK_SYSTEMCTL").value_or("systemctl")};
  if (argv[0].empty()) argv[0] = "systemctl";
  argv.insert(argv.end(), verb_args.begin(), verb_args.end());
  SystemctlResult result;
  int status = -1;
  int rc = env().RunAndWait(argv, &result.output, &status);
  result.ok = rc == 0 && status == 0;
  if (result.ok) return result;
  std::string call = argv[0];
  for (size_t i = 1; i < argv.size(); ++i) call += " " + argv[i];
  if (rc != 0) {
    result.failure = StrFormat("%s: %s", call.c_str(), GetSystemErrorText(rc).c_str());
    return result;
  }
  // Its own message, on one line, then what ran and how it ended.
  std::string said;
  for (char c : result.output) {
    if (c == '\n' || c == '\r') {
      if (!said.empty() && said.back() != ' ') said += ' ';
    } else {
      said += c;
    }
  }
  while (!said.empty() && said.back() == ' ') said.pop_back();
  result.failure = said.empty() ? "" : said + " ";
  result.failure += StrFormat("(%s: exit status %d)", call.c_str(), status);
  return result;
}

std::string UnitActiveState() {
  SystemctlResult r = RunSystemctl({"is-active", kUnitName});
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  // Only the last line is the state; anything before it is a warning.
  size_t nl = out.find_last_of('\n');
  return nl == std::string::npos ? out : out.substr(nl + 1);
}

// A failed step of -install or -remove: its line, and what to do next,
// on standard error.
void TellFailure(const std::string& line, const std::string& next_step) {
  StdErr(line + "\n" + next_step + "\n");
}

// The unit directory plays the service manager: without it nothing can be
// installed or removed.
bool OpenUnitDirectory(std::string* dir, const char* next_step) {
  *dir = UnitDirectory();
  FileInfo info;
  int rc = env().Stat(*dir, &info);
  if (rc != 0 || !info.is_dir) {
    TellFailure(StrFormat("OpenSCManager failed - %s: unit folder %s",
                          GetSystemErrorText(rc ? rc : ENOTDIR).c_str(), dir->c_str()),
                next_step);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> EscapeExecPath(const std::string& path) {
  // systemd runs no program whose path holds a quote, a backslash, a control
  // character or bytes that are not UTF-8, however they are escaped.
  size_t i = 0;
  while (i < path.size()) {
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c == '"' || c == '\'' || c == '\\' || c < 0x20 || c == 0x7f) return std::nullopt;
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > path.size()) return std::nullopt;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(path[i + k]) & 0xc0) != 0x80) return std::nullopt;
    }
    i += len;
  }
  // "%" starts a specifier anywhere in the line; blanks split words unless
  // the path is quoted. "$" is taken as it is in the program's own path.
  std::string body;
  bool quote = path.empty();
  for (char ch : path) {
    if (ch == '%') body += '%';
    if (ch == ' ' || ch == '\t' || ch == ';') quote = true;
    body += ch;
  }
  return quote ? "\"" + body + "\"" : body;
}

std::string UnitFileText(const std::string& executable) {
  return StrFormat(
      "[Unit]\n"
      "Description=%s\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=%s\n"
      "Restart=on-failure\n"
      "# The client tells systemd it is alive while its worker threads make\n"
      "# progress; one whose thread hangs is restarted.\n"
      "WatchdogSec=300\n"
      "# A stop ends the service's own process only: an upgrade installer it\n"
      "# started stops and restarts the service, and must outlive that stop.\n"
      "KillMode=process\n"
      "# The settings file, the installation and content folders anywhere stay\n"
      "# writable; /tmp and /var/tmp are the service's own.\n"
      "NoNewPrivileges=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectKernelTunables=yes\n"
      "ProtectKernelModules=yes\n"
      "ProtectKernelLogs=yes\n"
      "ProtectControlGroups=yes\n"
      "ProtectClock=yes\n"
      "ProtectHostname=yes\n"
      "ProtectProc=invisible\n"
      "RestrictSUIDSGID=yes\n"
      "RestrictRealtime=yes\n"
      "RestrictNamespaces=yes\n"
      "LockPersonality=yes\n"
      "MemoryDenyWriteExecute=yes\n"
      "SystemCallArchitectures=native\n"
      "SystemCallFilter=@system-service\n"
      "SystemCallErrorNumber=EPERM\n"
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
      "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
      "CAP_FSETID CAP_KILL CAP_SETGID CAP_SETUID CAP_NET_BIND_SERVICE\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceName, EscapeExecPath(executable).value_or(executable).c_str());
}

std::string UnitDirectory() {
  auto dir = env().GetEnv("VELK_UNIT_DIR");
  std::string d = dir && !dir->empty() ? *dir : "/etc/systemd/system";
  if (d.back() != '/') d += '/';
  return d;
}

bool SystemdRuns() {
  SystemctlResult r = RunSystemctl({"is-system-running"});
  std::string state = r.output;
  while (!state.empty() && (state.back() == '\n' || state.back() == '\r' || state.back() == ' ')) {
    state.pop_back();
  }
  // Only the last line is the state; anything before it is a warning.
  if (size_t nl = state.find_last_of('\n'); nl != std::string::npos) state = state.substr(nl + 1);
  return !state.empty() && state != "offline" && state != "unknown";
}

bool InstallService(bool* systemd_runs) {
  std::string exe = CutTo(env().ExecutablePath(), 512);
  if (exe.empty()) {
    TellFailure(
        StrFormat("Unable to install %s - %s", kServiceName, GetSystemErrorText(ENOENT).c_str()),
        "The service was not installed: the program cannot find its own path (/proc/self/exe); run "
        "it "
        "from where it is installed.");
    return false;
  }
  if (!EscapeExecPath(exe)) {
    TellFailure(
        StrFormat("Unable to install %s - systemd runs no program whose path holds a quote, "
                  "a backslash, a control character or text that is not UTF-8: %s",
                  kServiceName, exe.c_str()),
        "The service was not installed: move the program's folder to a path without them, then run "
        "`dozurav -install` there.");
    return false;
  }
  std::string dir;
  if (!OpenUnitDirectory(
          &dir,
          "The service was not installed. Is systemd installed here? Create the folder, or "
          "name the unit folder with VELK_UNIT_DIR, then run `dozurav -install` "
          "again.")) {
    return false;
  }
  const std::string unit_path = dir + kUnitName;
  // A unit already there is put back when the new one cannot be installed.
  std::string previous;
  const bool had_unit = ReadWholeFile(unit_path, &previous) == 0;
  int rc = WriteFileAtomic(unit_path, UnitFileText(exe));
  if (rc != 0) {
    TellFailure(
        StrFormat("CreateService failed - %s: cannot write %s", GetSystemErrorText(rc).c_str(),
                  unit_path.c_str()),
        "The service was not installed: run `dozurav -install` as root, on a unit folder that is "
        "writable and not full.");
    return false;
  }
  // Where systemd does not run (a container, a chroot) there is nothing to
  // reload; enable works all the same.
  const bool runs = SystemdRuns();
  if (systemd_runs != nullptr) *systemd_runs = runs;
  SystemctlResult step;
  step.ok = true;
  if (runs) step = RunSystemctl({"daemon-reload"});
  const bool reloaded = runs && step.ok;
  if (step.ok) step = RunSystemctl({"enable", kUnitName});
  if (!step.ok) {
    // The unit goes back to what it was before; a step back that fails is
    // told as such, never as done.
    int undone = had_unit ? WriteFileAtomic(unit_path, previous) : env().Unlink(unit_path);
    if (!had_unit && undone == ENOENT) undone = 0;
    if (reloaded) RunSystemctl({"daemon-reload"});
    constexpr char kRetry[] =
        "Do what systemctl says (is this run as root?), then run `dozurav -install` again.";
    std::string next_step;
    if (undone == 0) {
      next_step = had_unit ? "The unit installed before is kept as it was. "
                           : "The service was not installed. ";
    } else if (had_unit) {
      next_step = StrFormat("The unit installed before could not be put back (%s): %s holds the "
                            "new one. ",
                            GetSystemErrorText(undone).c_str(), unit_path.c_str());
    } else {
      next_step = StrFormat("The service was not installed, but its unit %s could not be deleted "
                            "(%s): delete it as root. ",
                            unit_path.c_str(), GetSystemErrorText(undone).c_str());
    }
    TellFailure(StrFormat("CreateService failed - %s", step.failure.c_str()), next_step + kRetry);
    return false;
  }
  StdOut(StrFormat("%s installed.\n", kServiceName));
  return true;
}

std::string InstallNextSteps(bool systemd_runs) {
  const std::string unit(kUnitName, std::string_view(kUnitName).rfind(".service"));
  std::string text =
      systemd_runs
          ? StrFormat("Start it: systemctl start %s\n", unit.c_str())
          : StrFormat(
                "systemd is not running here: the service is enabled but not started; start "
                "it with `systemctl start %s` once systemd runs, or run `%s -debug`.\n",
                unit.c_str(), env().ExecutablePath().c_str());
  return text + StrFormat("Console, once it runs: %s\n", ConsoleUrl().c_str());
}

bool RemoveService() {
  std::string dir;
  if (!OpenUnitDirectory(&dir,
                         "Nothing was removed: name the folder the unit was installed in with "
                         "VELK_UNIT_DIR, then run `dozurav -remove` again.")) {
    return false;
  }
  std::string unit_path = dir + kUnitName;
  FileInfo info;
  int rc = env().Stat(unit_path, &info);
  if (rc != 0) {
    TellFailure(StrFormat("OpenService failed - %s: no unit %s", GetSystemErrorText(rc).c_str(),
                          unit_path.c_str()),
                StrFormat("Nothing was removed: the service is not installed in %s (VELK_UNIT_DIR "
                          "names another unit folder).",
                          dir.c_str()));
    return false;
  }
  // Only a service that runs is stopped; a stopped one is removed at once.
  bool stopped = true;
  const std::string state = UnitActiveState();
  if (state == "active" || state == "activating" || state == "reloading" ||
      state == "deactivating") {
    StdOut(StrFormat("Stopping %s.", kServiceName));
    SystemctlResult stop = RunSystemctl({"stop", kUnitName});
    std::string now = UnitActiveState();
    // A stop that never finishes is given up after ten minutes.
    for (int i = 0; i < 600 && now == "deactivating"; ++i) {
      StdOut(".");
      env().SleepMs(1000);
      now = UnitActiveState();
    }
    if (now == "inactive" || now == "failed") {
      StdOut(StrFormat("\n%s stopped.\n", kServiceName));
    } else {
      stopped = false;
      if (!stop.ok) StdOut("\n" + stop.failure);
      StdOut(StrFormat("\n%s failed to stop.\n", kServiceName));
    }
  }
  SystemctlResult disable = RunSystemctl({"disable", kUnitName});
  if (!disable.ok) {
    // The unit stays, so the links that enable made do not point nowhere.
    TellFailure(
        StrFormat("DeleteService failed - %s", disable.failure.c_str()),
        "The service stays installed. Do what systemctl says (is this run as root?), then run "
        "`dozurav -remove` again.");
    return false;
  }
  rc = env().Unlink(unit_path);
  if (rc != 0) {
    TellFailure(StrFormat("DeleteService failed - %s: cannot delete %s",
                          GetSystemErrorText(rc).c_str(), unit_path.c_str()),
                "The service is disabled but its unit stays: delete that file as root.");
    return false;
  }
  RunSystemctl({"daemon-reload"});
  StdOut(StrFormat("%s removed.\n", kServiceName));
  if (!stopped) {
    StdErr(
        StrFormat("The service may still run: see `systemctl status %s`, and end it with "
                  "`systemctl kill %s`.\n",
                  kUnitName, kUnitName));
    return false;
  }
  return true;
}

namespace {

class Systemd : public ServiceManager {
 public:
  bool Install(bool* manager_runs) override { return InstallService(manager_runs); }
  std::string NextSteps(bool manager_runs) override { return InstallNextSteps(manager_runs); }
  std::string ModeHelp() override {
    return "  (none)        run as the systemd service " + std::string(kUnitName) +
           "\n"
           "  -install      write and enable the systemd unit, and add every key\n"
           "                the settings file lacks, at its default\n"
           "  -remove       stop a running service, disable and delete the unit\n";
  }
  std::string NotStartedText() override {
    return "Not started by systemd: run dozurav -debug to run in this console, "
           "dozurav --help for more.\n";
  }
  bool Remove() override { return RemoveService(); }
  std::string HelpLine() override {
    return StrFormat("Unit folder:   %s (VELK_UNIT_DIR names another; -install and -remove)\n",
                     UnitDirectory().c_str());
  }
};

}  // namespace

ServiceManager& SystemServiceManager() {
  static Systemd* manager = new Systemd;  // never destroyed
  return *manager;
}

}  // namespace doz

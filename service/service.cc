#include "service/service.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/text.h"
#include "base/version.h"
#include "console/console.h"
#include "console/health.h"
#include "eventlog/eventlog.h"
#include "inbox/inbox.h"
#include "platform/env.h"
#include "platform/event.h"
#include "platform/ini.h"
#include "platform/process.h"
#include "platform/service_os.h"
#include "platform/std_streams.h"
#include "platform/thread.h"
#include "settings/setting_keys.h"
#include "settings/settings.h"
#include "store/store.h"
#include "webserver/server_progress.h"
#include "webserver/webserver.h"

namespace doz {

std::string GetSystemErrorText(int error) {
  if (error == 0) return "";
  return StrFormat("%s (0x%x)", std::strerror(error), static_cast<unsigned>(error));
}

namespace {

// Service states, as the service manager of the original platform numbered them.
enum ServiceState : int {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

// Process-wide service state. The flags are written by one thread and read
// by another; atomics make that well defined.
std::atomic<bool> g_stop_flag{false};  // the running flag: true while the service runs
ManualResetEvent g_stop_requested;     // latched by ServiceStop; wakes the idle loop
std::atomic<bool> g_debug_mode{false};
std::atomic<int> g_current_state{0};
std::atomic<int> g_last_error{0};
std::atomic<unsigned> g_checkpoint{1};

void ReportServiceError(const std::string& text, int error) {
  if (g_debug_mode.load()) return;
  g_last_error.store(error);
  SystemLogError(kServiceName, StrFormat("%s error: %d", kServiceName, error), text);
}

bool ReportStatus(int state, int exit_code, int wait_hint) {
  if (g_debug_mode.load()) return true;
  g_current_state.store(state);
  std::string message;
  switch (state) {
    case kRunning: message = "READY=1"; break;
    case kStopPending: message = "STOPPING=1"; break;
    case kStopped:
      message = StrFormat("STATUS=Stopped (exit code %d)", exit_code);
      break;
    default:
      message = StrFormat("STATUS=Starting (checkpoint %u, wait hint %d ms)", g_checkpoint.fetch_add(1),
                          wait_hint);
      break;
  }
  bool sent = ServiceNotify(message);
  if (!sent) ReportServiceError("SetServiceStatus", errno);
  return sent;
}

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

// The idle loop's look at the worker threads (console/health.h): a thread
// that stalls, and one that goes on again, is logged once; and while
// systemd's watchdog is on (WatchdogSec), every look that finds both making
// progress sends "WATCHDOG=1", so a client whose thread hangs gets no more
// and is restarted.
class ThreadWatch {
 public:
  ThreadWatch() : watchdog_ms_(ServiceWatchdogMs()) {}

  // How long the idle loop may wait between looks: well within the
  // watchdog's time-out.
  int64_t LookEveryMs() const {
    constexpr int64_t kIdleMs = 5000;
    return watchdog_ms_ ? std::clamp<int64_t>(*watchdog_ms_ / 2, 1, kIdleMs) : kIdleMs;
  }

  void Look() {
    bool progress = true;
    for (const ThreadProgress& t : WorkerThreadsProgress()) {
      if (!t.stalled()) {
        if (stalled_.erase(t.name) > 0) {
          AppendToLogFormatted(kLogInfo, "%s makes progress again.", CapitalFirst(t.shown).c_str());
        }
        continue;
      }
      progress = false;
      if (!stalled_.insert(t.name).second) continue;
      const std::string how = t.age_ms ? StrFormat("made no progress for %lld s (limit %lld s)",
                                                   static_cast<long long>(*t.age_ms / 1000),
                                                   static_cast<long long>(t.limit_ms / 1000))
                                       : std::string("is not running");
      AppendToLogFormatted(kLogError, "%s %s%s", CapitalFirst(t.shown).c_str(), how.c_str(),
                           watchdog_ms_ ? ": the service manager is no longer told the client is "
                                          "alive and restarts it unless the thread goes on."
                                        : ".");
    }
    // A ping that does not arrive is sent again at the next check.
    if (progress && watchdog_ms_) (void)ServiceNotify("WATCHDOG=1");
  }

 private:
  static std::string CapitalFirst(std::string text) {
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text;
  }

  const std::optional<int64_t> watchdog_ms_;
  std::set<std::string> stalled_;  // names of the threads told as stalled
};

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

std::string ConsoleUrl() {
  Settings settings;
  const int port = settings.ReadInt("baseport");
  std::string host = settings.ReadText("console_address", kMaxConsoleSettingChars);
  // Every interface (IPv4, or IPv6 and so IPv4 too): this machine's loopback.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return StrFormat("http://%s:%d/", host.c_str(), port);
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

bool ServiceRunning() { return g_stop_flag.load(); }

void ServiceStop() {
  g_stop_flag.store(false);
  g_stop_requested.Set();
  env().SleepMs(3000);
}

int ServiceStart(const CommandLine& cl) {
  // Looked at before anything derives a path, which writes to the file.
  int settings_level = kLogError;
  const std::string settings_problem = SettingsFileProblem(&settings_level);
  // 1-2: the event log and the banner.
  OpenEventLog(LogFilePath());
  AppendToLogFormatted(kLogInfo, "VELK Client Version %s started.", kVersionText);
  AppendToLogFormatted(kLogInfo, "\tBinary directory: %s", BinaryDir().c_str());
  AppendToLogFormatted(kLogInfo, "\tWWW directory: %s", WwwDir().c_str());
  AppendToLogFormatted(kLogInfo, "\tData directory: %s", DataDir().c_str());
  AppendToLogFormatted(kLogInfo, "\tData's temp directory: %s", DataTempDir().c_str());
  if (!settings_problem.empty()) {
    StdErr(settings_problem + ".\n");
    AppendToLogFormatted(settings_level, "%s.", settings_problem.c_str());
  }
  // Every connection and every file takes a descriptor: the process may
  // hold as many as the system lets it.
  uint64_t files_before = 0, files_after = 0;
  if (const int rc = RaiseOpenFileLimit(&files_before, &files_after); rc != 0) {
    AppendToLogFormatted(kLogWarning, "The limit of open files could not be raised (%s).",
                         SystemErrorText(rc).c_str());
  } else {
    AppendToLogFormatted(kLogTrace, "\tOpen files allowed: %llu (was %llu).",
                         static_cast<unsigned long long>(files_after),
                         static_cast<unsigned long long>(files_before));
  }
  // 3-4: running; sockets need no start-up on this system. A stop that
  // arrived while starting is kept, not overwritten.
  g_stop_flag.store(!g_stop_requested.IsSet());
  Trace(1, "VELK Client version %s\n\n", kVersionText);
  if (cl.client_id == 0) {
    Trace(1, "No client ID specified using '-id' option, unable to start.\n");
    return 0;
  }
  Trace(2, "Running with the following parameters\n");
  Trace(2, "    Temporary directory = %s\n", cl.temp_dir.c_str());
  Trace(2, "    Final directory = %s\n", cl.final_dir.c_str());
  Trace(2, "    %s files when another is sent\n", cl.overwrite_files ? "Overwrite" : "Do not overwrite");
  if (cl.delete_files) Trace(2, "    Delete files after received\n");
  Trace(2, "    Trace level = %d\n", Verbosity());

  // 8-9: the stores, then the inbox worker.
  LoadNetworkStore();  // networks.xml, then make sure networks.bu.xml exists
  LoadAccountStore();  // accounts.xml, then make sure accounts.bu.xml exists
  WorkerHandshake& inbox = InboxHandshake();
  inbox.Prepare();
  ForceFlag().store(false);
  StartDetachedThread("inbox", InboxThread);
  inbox.started.Wait();
  // 10: the web server worker, answering with the console's routes.
  SetRoutes(ConsoleRoutes());
  WorkerHandshake& server = ServerHandshake();
  server.Prepare();
  StartDetachedThread("web server", WebServerThread);
  server.started.Wait();
  // 11: idle until a stop is requested, looking every 5000 ms (more often
  // for a short watchdog time-out) whether the workers make progress.
  ThreadWatch watch;
  while (g_stop_flag.load() && !g_stop_requested.IsSet()) {
    watch.Look();
    g_stop_requested.WaitFor(watch.LookEveryMs());
  }
  // 12-13: the inbox worker always stops before the web server.
  inbox.stop.store(true);
  inbox.stopped.Wait();
  server.stop.store(true);
  server.stopped.Wait();
  AppendToLogFormatted(kLogInfo, "VELK Client stopped.");
  return 0;
}

std::string UsageText() {
  Settings settings;
  // The log file as the service would derive it, without writing it back.
  std::string log = settings.ReadText("log_path", kMaxPathKey);
  if (log.empty()) {
    std::string exe = env().ExecutablePath();
    log = exe.substr(0, exe.rfind('/') + 1) + "qrvsf_log.txt";
  }
  std::string text =
      "Usage: dozurav [MODE] [SWITCHES]\n"
      "Keeps each station account's content folder in step with its content\n"
      "network and serves the browser console.\n"
      "\n"
      "Run modes:\n"
      "  (none)        run as the systemd service " + std::string(kUnitName) + "\n"
      "  -debug        run in this console until Ctrl-C\n"
      "  -install      write and enable the systemd unit, and add every key\n"
      "                the settings file lacks, at its default\n"
      "  -remove       stop a running service, disable and delete the unit\n"
      "  -password     read a new console password from standard input and\n"
      "                store its hash (console_password)\n"
      "  -h, --help    print this text\n"
      "  --version     print the version\n"
      "\n"
      "Switches of -install (written to the settings file) and -debug:\n"
      "  -delete       delete files after they are received (delete_files=1)\n"
      "  -dup          overwrite a file when another is sent (overwrite_files=1)\n"
      "  -noconfirm    do not confirm receipt (confirm_files=0)\n"
      "  -temp=DIR     the data's temp directory (temp_file_path)\n"
      "  -final=DIR    the default content directory (final_file_path)\n"
      "Switches of -debug only:\n"
      "  -id=N         client id; 0 starts nothing\n"
      "  -verboseN     console trace level (default 3; -verbose alone is 0); also\n"
      "                prints the console's per-request lines (else show_trace=1)\n"
      "\n"
      "Exit status: 0 done; 1 the action failed (the lines before say why and\n"
      "what to do); 2 the command line was refused, nothing was done.\n"
      "\n";
  text += StrFormat("Settings file: %s (VELK_INI names another)\n", Settings::FilePath().c_str());
  text += StrFormat("Console:       %s\n", ConsoleUrl().c_str());
  text += StrFormat("Event log:     %s\n", log.c_str());
  return text;
}

namespace {

// The lines main prints after a run mode's action has run.
void PrintUsageLines() {
  StdOut(StrFormat("%s -install          to install the service\n", kServiceName));
  StdOut(StrFormat("%s -remove           to remove the service\n", kServiceName));
  StdOut(StrFormat("%s -debug            to run as a console app for debugging\n\n", kServiceName));
  StdOut("\nStartServiceCtrlDispatcher being called.\n");
  StdOut("This may take several seconds.  Please wait.\n");
}

}  // namespace

int ServiceHostMain(const std::vector<std::string>& args) {
  CommandLine cl = ParseCommandLine(args);
  if (!cl.refusal.empty()) {
    StdErr(StrFormat("dozurav: %s; see `dozurav --help`\n", cl.refusal.c_str()));
    return kExitUsage;
  }
  if (cl.mode == RunMode::kPassword) return SetConsolePassword();
  if (cl.mode == RunMode::kHelp) {
    StdOut(UsageText());
    return kExitDone;
  }
  if (cl.mode == RunMode::kVersion) {
    StdOut(StrFormat("dozurav %s\n", kVersionText));
    return kExitDone;
  }
  SetVerbosity(cl.verbosity);
  ShowServerTraceAlways(cl.verbose);
  switch (cl.mode) {
    case RunMode::kInstall: {
      // A failure ends with what to do next, not with the usage lines.
      if (!cl.settings_failure.empty()) {
        StdErr(cl.settings_failure +
               "\nThe service was not installed: make the settings file writable by "
               "root (VELK_INI names another), then run `dozurav -install` "
               "again.\n");
        return kExitFailed;
      }
      bool systemd_runs = false;
      if (!InstallService(&systemd_runs)) return kExitFailed;
      PrintUsageLines();
      StdOut(InstallNextSteps(systemd_runs));
      return kExitDone;
    }
    case RunMode::kRemove:
      if (!RemoveService()) return kExitFailed;
      PrintUsageLines();
      return kExitDone;
    case RunMode::kDebug:
      g_debug_mode.store(true);
      StdOut(StrFormat("Debugging %s.\n", kServiceName));
      StartStopSignalThread([](StopSignal sig) {
        if (sig == StopSignal::kTerminate) {
          ServiceStop();  // a stop from the system, as from the service manager
          return;
        }
        StdOut(StrFormat("Stopping %s.\n", kServiceName));
        ServiceStop();
      });
      if (ReportStatus(kStartPending, 0, 3000) && ReportStatus(kStartPending, 0, 3000) &&
          ReportStatus(kRunning, 0, 0)) {
        ServiceStart(cl);
      }
      PrintUsageLines();
      return kExitDone;
    case RunMode::kService:
    case RunMode::kHelp:
    case RunMode::kVersion:
    case RunMode::kPassword:
      break;
  }
  PrintUsageLines();
  if (!ServiceManagerPresent()) {
    constexpr int kNotStartedByServiceManager = 1063;
    StdOut(StrFormat("StartServiceCtrlDispatcher failed: %d\n", kNotStartedByServiceManager));
    StdOut(
        "Not started by systemd: run dozurav -debug to run in this console, "
        "dozurav --help for more.\n");
    ReportServiceError("StartServiceCtrlDispatcher failed.", kNotStartedByServiceManager);
    return kExitFailed;
  }
  // Service main: the stop signals play the service manager's stop control.
  StartStopSignalThread([](StopSignal) {
    ReportStatus(kStopPending, 0, 0);
    ServiceStop();
  });
  if (ReportStatus(kStartPending, 0, 3000) && ReportStatus(kStartPending, 0, 3000) &&
      ReportStatus(kRunning, 0, 0)) {
    ServiceStart(cl);
  }
  ReportStatus(kStopped, g_last_error.load(), 0);
  return kExitDone;
}

}  // namespace doz

#include "service/service.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "eventlog/eventlog.h"
#include "inbox/inbox.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/event.h"
#include "platform/format.h"
#include "platform/ini.h"
#include "platform/service_os.h"
#include "service/version.h"
#include "settings/settings.h"
#include "store/store.h"
#include "webserver/webserver.h"

namespace doz {
namespace {

constexpr size_t kMaxDirArg = 255;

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

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  return strncasecmp(text.c_str(), prefix, n) == 0;
}

std::string GetSystemErrorText(int error) {
  if (error == 0) return "";
  return StrFormat("%s (0x%x)", std::strerror(error), static_cast<unsigned>(error));
}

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

void ApplyDirectoryArgs(const std::string& arg, CommandLine* cl) {
  if (StartsWithNoCase(arg, "-temp=")) cl->temp_dir = CutTo(arg.substr(6), kMaxDirArg);
  if (StartsWithNoCase(arg, "-final=")) cl->final_dir = CutTo(arg.substr(7), kMaxDirArg);
}

void ScanSwitches(const std::vector<std::string>& args, bool console, CommandLine* cl) {
  for (const std::string& arg : args) {
    if (StartsWithNoCase(arg, "-delete")) cl->delete_files = true;
    if (StartsWithNoCase(arg, "-dup")) cl->overwrite_files = true;
    if (StartsWithNoCase(arg, "-noconfirm")) cl->confirm_files = false;
    ApplyDirectoryArgs(arg, cl);
    if (!console) continue;
    if (StartsWithNoCase(arg, "-id=")) cl->client_id = IniParseInt(arg.substr(4));
    if (StartsWithNoCase(arg, "-verbose")) cl->verbosity = IniParseInt(arg.substr(8));
  }
}

bool RunSystemctl(const std::vector<std::string>& verb_args, std::string* output = nullptr) {
  std::vector<std::string> argv{env().GetEnv("VELK_SYSTEMCTL").value_or("systemctl")};
  if (argv[0].empty()) argv[0] = "systemctl";
  argv.insert(argv.end(), verb_args.begin(), verb_args.end());
  std::string captured;
  int status = -1;
  int rc = env().RunAndWait(argv, &captured, &status);
  if (output) *output = captured;
  if (rc != 0) errno = rc;
  return rc == 0 && status == 0;
}

std::string UnitActiveState() {
  std::string out;
  RunSystemctl({"is-active", kUnitName}, &out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// The unit directory plays the service manager: without it nothing can be
// installed or removed.
bool OpenUnitDirectory(std::string* dir) {
  *dir = UnitDirectory();
  FileInfo info;
  int rc = env().Stat(*dir, &info);
  if (rc != 0 || !info.is_dir) {
    ConsoleOut(StrFormat("OpenSCManager failed - %s\n", GetSystemErrorText(rc ? rc : ENOTDIR).c_str()));
    return false;
  }
  return true;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (const std::string& arg : args) {
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) continue;
    const char* word = arg.c_str() + 1;
    if (strcasecmp(word, "debug") == 0) {
      cl.mode = RunMode::kConsole;
      ScanSwitches(args, true, &cl);
    } else if (strcasecmp(word, "install") == 0) {
      cl.mode = RunMode::kInstall;
      ScanSwitches(args, false, &cl);
    } else if (strcasecmp(word, "remove") == 0) {
      cl.mode = RunMode::kRemove;
    } else if (strcasecmp(word, "password") == 0) {
      cl.mode = RunMode::kPassword;
    }
  }
  Settings settings;
  if (cl.mode == RunMode::kInstall) {
    settings.WriteInt("delete_files", cl.delete_files ? 1 : 0);
    settings.WriteInt("overwrite_files", cl.overwrite_files ? 1 : 0);
    settings.WriteInt("confirm_files", cl.confirm_files ? 1 : 0);
    settings.WriteInt("client_id", cl.client_id);
    settings.WriteText("temp_file_path", cl.temp_dir);
    settings.WriteText("final_file_path", cl.final_dir);
  } else if (cl.mode == RunMode::kService) {
    cl.delete_files = settings.ReadInt("delete_files", 1) != 0;
    cl.overwrite_files = settings.ReadInt("overwrite_files", 1) != 0;
    cl.confirm_files = settings.ReadInt("confirm_files", 0) != 0;
    cl.client_id = settings.ReadInt("client_id", 1234);
    cl.temp_dir = CutTo(settings.ReadText("temp_file_path", 259), kMaxDirArg);
    cl.final_dir = CutTo(settings.ReadText("final_file_path", 259), kMaxDirArg);
  }
  return cl;
}

std::string UnitDirectory() {
  auto dir = env().GetEnv("VELK_UNIT_DIR");
  std::string d = dir && !dir->empty() ? *dir : "/etc/systemd/system";
  if (d.back() != '/') d += '/';
  return d;
}

void InstallService() {
  std::string exe = CutTo(env().ExecutablePath(), 512);
  if (exe.empty()) {
    ConsoleOut(StrFormat("Unable to install %s - %s\n", kServiceName, GetSystemErrorText(ENOENT).c_str()));
    return;
  }
  std::string dir;
  if (!OpenUnitDirectory(&dir)) return;
  std::string unit = StrFormat(
      "[Unit]\n"
      "Description=%s\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "ExecStart=%s\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceName, exe.c_str());
  int rc = WriteFileAtomic(dir + kUnitName, unit);
  if (rc == 0 && !RunSystemctl({"daemon-reload"})) rc = errno ? errno : EIO;
  if (rc == 0 && !RunSystemctl({"enable", kUnitName})) rc = errno ? errno : EIO;
  if (rc != 0) {
    ConsoleOut(StrFormat("CreateService failed - %s\n", GetSystemErrorText(rc).c_str()));
    return;
  }
  ConsoleOut(StrFormat("%s installed.\n", kServiceName));
}

void RemoveService() {
  std::string dir;
  if (!OpenUnitDirectory(&dir)) return;
  std::string unit_path = dir + kUnitName;
  FileInfo info;
  int rc = env().Stat(unit_path, &info);
  if (rc != 0) {
    ConsoleOut(StrFormat("OpenService failed - %s\n", GetSystemErrorText(rc).c_str()));
    return;
  }
  if (RunSystemctl({"stop", kUnitName})) {
    ConsoleOut(StrFormat("Stopping %s.", kServiceName));
    env().SleepMs(1000);
    // A stop that never finishes is given up after ten minutes.
    std::string state = UnitActiveState();
    for (int i = 0; i < 600 && state == "deactivating"; ++i) {
      ConsoleOut(".");
      env().SleepMs(1000);
      state = UnitActiveState();
    }
    if (state == "inactive" || state == "failed") {
      ConsoleOut(StrFormat("\n%s stopped.\n", kServiceName));
    } else {
      ConsoleOut(StrFormat("\n%s failed to stop.\n", kServiceName));
    }
  }
  RunSystemctl({"disable", kUnitName});
  rc = env().Unlink(unit_path);
  if (rc == 0) RunSystemctl({"daemon-reload"});
  if (rc != 0) {
    ConsoleOut(StrFormat("DeleteService failed - %s\n", GetSystemErrorText(rc).c_str()));
  } else {
    ConsoleOut(StrFormat("%s removed.\n", kServiceName));
  }
}

bool ServiceRunning() { return g_stop_flag.load(); }

void ServiceStop() {
  g_stop_flag.store(false);
  g_stop_requested.Set();
  env().SleepMs(3000);
}

int ServiceStart(const CommandLine& cl) {
  // 1-2: the event log and the banner.
  OpenEventLog(LogFilePath());
  AppendToLogFormatted(kLogInfo, "VELK Client Version %d.%d.%d started.", kVersionMajor,
                       kVersionMinor, kVersionPatch);
  AppendToLogFormatted(kLogInfo, "\tBinary directory: %s", BinaryDir().c_str());
  AppendToLogFormatted(kLogInfo, "\tWWW directory: %s", WwwDir().c_str());
  AppendToLogFormatted(kLogInfo, "\tData directory: %s", DataDir().c_str());
  AppendToLogFormatted(kLogInfo, "\tData's temp directory: %s", DataTempDir().c_str());
  // 3-4: running; sockets need no start-up on this system. A stop that
  // arrived while starting is kept, not overwritten.
  g_stop_flag.store(!g_stop_requested.IsSet());
  Trace(1, "VELK Client version %d.%d.%d\n\n", kVersionMajor, kVersionMinor, kVersionPatch);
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
  std::thread(InboxThread).detach();
  inbox.started.Wait();
  // 10: the web server worker.
  WorkerHandshake& server = ServerHandshake();
  server.Prepare();
  std::thread(WebServerThread).detach();
  server.started.Wait();
  // 11: idle until a stop is requested, looking every 5000 ms.
  while (g_stop_flag.load() && !g_stop_requested.IsSet()) g_stop_requested.WaitFor(5000);
  // 12-13: the inbox worker always stops before the web server.
  inbox.stop.store(true);
  inbox.stopped.Wait();
  server.stop.store(true);
  server.stopped.Wait();
  AppendToLogFormatted(kLogInfo, "VELK Client stopped.");
  return 0;
}

int ServiceHostMain(const std::vector<std::string>& args) {
  CommandLine cl = ParseCommandLine(args);
  if (cl.mode == RunMode::kPassword) return SetConsolePassword();
  SetVerbosity(cl.verbosity);
  switch (cl.mode) {
    case RunMode::kInstall: InstallService(); break;
    case RunMode::kRemove: RemoveService(); break;
    case RunMode::kConsole:
      g_debug_mode.store(true);
      ConsoleOut(StrFormat("Debugging %s.\n", kServiceName));
      StartStopSignalThread([](StopSignal sig) {
        if (sig == StopSignal::kTerminate) {
          ServiceStop();  // a stop from the system, as from the service manager
          return;
        }
        ConsoleOut(StrFormat("Stopping %s.\n", kServiceName));
        ServiceStop();
      });
      if (ReportStatus(kStartPending, 0, 3000) && ReportStatus(kStartPending, 0, 3000) &&
          ReportStatus(kRunning, 0, 0)) {
        ServiceStart(cl);
      }
      break;
    case RunMode::kService:
    case RunMode::kPassword: break;
  }
  ConsoleOut(StrFormat("%s -install          to install the service\n", kServiceName));
  ConsoleOut(StrFormat("%s -remove           to remove the service\n", kServiceName));
  ConsoleOut(StrFormat("%s -debug            to run as a console app for debugging\n\n", kServiceName));
  ConsoleOut("\nStartServiceCtrlDispatcher being called.\n");
  ConsoleOut("This may take several seconds.  Please wait.\n");
  if (cl.mode != RunMode::kService) return 0;

  if (!ServiceManagerPresent()) {
    constexpr int kNotStartedByServiceManager = 1063;
    ConsoleOut(StrFormat("StartServiceCtrlDispatcher failed: %d", kNotStartedByServiceManager));
    ReportServiceError("StartServiceCtrlDispatcher failed.", kNotStartedByServiceManager);
    return 0;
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
  return 0;
}

}  // namespace doz

// The service host, on the main thread: it loads the stores, starts the
// inbox and web server threads (platform/thread.h) and hands each nothing
// but its handshake (stop flag, started and stopped events), idles until a
// stop, then stops the inbox thread before the web server's. The signal
// thread (StartStopSignalThread) only calls ServiceStop, which latches
// g_stop_requested; the flags below are atomics for that reason.
#include "service/service.h"
#include "service/service_manager.h"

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

std::string ConsoleUrl() {
  Settings settings;
  return ConsoleUrlFor(settings.ReadText("console_address", kMaxConsoleSettingChars),
                       settings.ReadInt("baseport"));
}

std::string GetSystemErrorText(int error) {
  if (error == 0) return "";
  return StrFormat("%s (0x%x)", std::strerror(error), static_cast<unsigned>(error));
}

namespace {

// Process-wide service state. The flags are written by one thread and read
// by another; atomics make that well defined.
std::atomic<bool> g_running{false};    // true while the service runs
ManualResetEvent g_stop_requested;     // latched by ServiceStop; wakes the idle loop
std::atomic<bool> g_debug_mode{false};
std::atomic<int> g_current_state{0};   // the state last reported
std::atomic<int> g_last_error{0};
std::atomic<unsigned> g_checkpoint{1};  // the next pending state's checkpoint; never reset

void ReportServiceError(const std::string& text, int error) {
  if (g_debug_mode.load()) return;
  g_last_error.store(error);
  SystemLogError(kServiceName, StrFormat("%s error: %d", kServiceName, error), text);
}

bool ReportStatus(int state, int exit_code, int wait_hint) {
  if (g_debug_mode.load()) return true;
  g_current_state.store(state);
  const bool settled = state == kServiceRunning || state == kServiceStopped;
  const unsigned checkpoint = settled ? 0 : g_checkpoint.fetch_add(1);
  const int rc = ServiceSetStatus(state, exit_code, wait_hint, checkpoint);
  if (rc != 0) ReportServiceError("SetServiceStatus", rc);
  return rc == 0;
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

bool ServiceRunning() { return g_running.load(); }

void ServiceStop() {
  g_running.store(false);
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
  // Values the client cannot take as they stand, each named once.
  for (const std::string& warning : SettingsValueWarnings()) {
    StdErr(StrFormat("%s (%s).\n", warning.c_str(), Settings::FilePath().c_str()));
    AppendToLogFormatted(kLogWarning, "%s (%s).", warning.c_str(), Settings::FilePath().c_str());
  }
  ReturnLargeBlocksWhenFreed();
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
  g_running.store(!g_stop_requested.IsSet());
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
  // The content listing kept at the last stop, before the inbox changes a folder.
  OpenContentListing();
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
  while (g_running.load() && !g_stop_requested.IsSet()) {
    watch.Look();
    SaveContentListing(/*due_only=*/true);
    g_stop_requested.WaitFor(watch.LookEveryMs());
  }
  // 12-13: the inbox worker always stops before the web server.
  inbox.stop.store(true);
  inbox.stopped.Wait();
  server.stop.store(true);
  server.stopped.Wait();
  SaveContentListing(/*due_only=*/false);
  AppendToLogFormatted(kLogInfo, "VELK Client stopped.");
  (void)SyncEventLog();  // a log that cannot be synced has nowhere to say so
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
      + SystemServiceManager().ModeHelp() +
      "  -debug        run in this console until Ctrl-C\n"
      "  -password     read a new console password from standard input and\n"
      "                store its hash (console_password)\n"
      "  -h, --help    print this text\n"
      "  --version     print the version\n"
      "\n"
      "Switches of -install (written to the settings file) and -debug; another\n"
      "run mode does nothing with them (a warning says so):\n"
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
  text += SystemServiceManager().HelpLine();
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

// The start sequence, shared by the service and the console: two start
// reports, then running; ServiceStart runs only when all three were told.
void StartSequence(const CommandLine& cl) {
  if (ReportStatus(kServiceStartPending, 0, 3000) && ReportStatus(kServiceStartPending, 0, 3000) &&
      ReportStatus(kServiceRunning, 0, 0)) {
    ServiceStart(cl);
  }
}

// A failed -install leaves the settings file as it found it: the text it
// held, or no file. A step back that fails is told.
void PutSettingsBack(const CommandLine& cl) {
  const std::string path = Settings::FilePath();
  int error = 0;
  if (cl.settings_before) {
    if (IniRestoreText(path, *cl.settings_before, &error)) return;
  } else {
    error = env().Unlink(path);
    if (error == 0 || error == ENOENT) return;
  }
  StdErr(StrFormat("The settings file %s could not be put back as it was (%s): -install completed "
                   "it with the keys it lacked.\n",
                   path.c_str(), GetSystemErrorText(error).c_str()));
}

// -debug: the service's run in this terminal; Ctrl-C stops it.
int RunInTerminal(const CommandLine& cl) {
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
  StartSequence(cl);
  PrintUsageLines();
  return kExitDone;
}

// Service mode: only under the service manager. Its stop control (systemd's
// stop signal) stops the service; any other control asks for the state again.
int RunUnderServiceManager(const CommandLine& cl) {
  PrintUsageLines();
  const int rc = RunServiceDispatcher(
      kServiceName,
      [&cl] {
        StartSequence(cl);
        ReportStatus(kServiceStopped, g_last_error.load(), 0);
      },
      [](int control) {
        if (control == kServiceControlStop) {
          ReportStatus(kServiceStopPending, 0, 0);
          ServiceStop();
        } else {
          ReportStatus(g_current_state.load(), 0, 0);
        }
      });
  if (rc != 0) {
    StdOut(StrFormat("StartServiceCtrlDispatcher failed: %d\n", rc));
    if (rc == kNotStartedByServiceManager) StdOut(SystemServiceManager().NotStartedText());
    ReportServiceError("StartServiceCtrlDispatcher failed.", rc);
    return kExitFailed;
  }
  return g_last_error.load() == 0 ? kExitDone : kExitFailed;
}

}  // namespace

int ServiceHostMain(const std::vector<std::string>& args) {
  CommandLine cl = ParseCommandLine(args);
  if (!cl.refusal.empty()) {
    StdErr(StrFormat("dozurav: %s; see `dozurav --help`\n", cl.refusal.c_str()));
    return kExitUsage;
  }
  for (const std::string& warning : cl.warnings) {
    StdErr(StrFormat("dozurav: %s; going on without it\n", warning.c_str()));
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
      bool manager_runs = false;
      if (!SystemServiceManager().Install(&manager_runs)) {
        PutSettingsBack(cl);
        return kExitFailed;
      }
      PrintUsageLines();
      StdOut(SystemServiceManager().NextSteps(manager_runs));
      return kExitDone;
    }
    case RunMode::kRemove:
      if (!SystemServiceManager().Remove()) return kExitFailed;
      PrintUsageLines();
      return kExitDone;
    case RunMode::kDebug:
      return RunInTerminal(cl);
    case RunMode::kService:
    case RunMode::kHelp:
    case RunMode::kVersion:
    case RunMode::kPassword:
      break;
  }
  return RunUnderServiceManager(cl);
}

}  // namespace doz

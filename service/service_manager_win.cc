// The service manager of Windows: -install creates the service under the
// service control manager (its own process, started with the system, as
// LocalSystem, with a description and a restart after a crash), -remove
// stops a running service and deletes it. Each failing call prints its own
// line with the system's words for the error, and what to do next.
#include "base/format.h"
#include "base/version.h"
#include "platform/env.h"
#include "platform/service_control.h"
#include "platform/service_os.h"
#include "platform/std_streams.h"
#include "service/service.h"
#include "service/service_manager.h"

namespace doz {
namespace {

// Text that Configure sets as the service's description once CreateService has succeeded.
constexpr const char kDescription[] =
    "Keeps each station account's content folder in step with its content network and serves the "
    "browser console.";
// One minute, in milliseconds: how long the restart after a crash waits, passed to Configure with
// the description.
constexpr int kRestartDelayMs = 60 * 1000;
// How long -remove waits for a stopping service: the stop takes a few
// seconds (the stop request alone holds 3), a download ends at its next read.
constexpr int kStopWaitSeconds = 120;

// Writes the failing call's line, then the advice, each ended by a newline on standard error, so
// the two always print together.
void TellFailure(const std::string& line, const std::string& next_step) {
  StdErr(line + "\n" + next_step + "\n");
}

class WindowsServiceManager : public ServiceManager {
 public:
  // *manager_runs is cleared first so that every early return leaves it false; it becomes true
  // only after the created service is configured.
  bool Install(bool* manager_runs) override {
    if (manager_runs != nullptr) *manager_runs = false;
    const std::string executable = env().ExecutablePath();
    if (executable.empty()) {
      TellFailure(StrFormat("Unable to install %s - %s", kServiceName, ServiceErrorText(2).c_str()),
                  "The service was not installed: run dozurav.exe -install by its full path.");
      return false;
    }
    ServiceControl scm;
    // Opening the service control manager is the first step that needs administrator rights, so
    // its failure advises an elevated prompt.
    if (const int rc = scm.OpenManager(); rc != 0) {
      TellFailure(StrFormat("OpenSCManager failed - %s", ServiceErrorText(rc).c_str()),
                  "The service was not installed: run -install from a command prompt opened as "
                  "administrator.");
      return false;
    }
    if (const int rc = scm.Create(kServiceName, executable); rc != 0) {
      // Only this code gets the advice to remove first; any other CreateService error just says
      // nothing was installed.
      constexpr int kServiceExists = 1073;
      TellFailure(StrFormat("CreateService failed - %s", ServiceErrorText(rc).c_str()),
                  rc == kServiceExists
                      ? StrFormat("%s is already installed: run dozurav.exe -remove first to install "
                                  "it again.",
                                  kServiceName)
                      : std::string("The service was not installed."));
      return false;
    }
    if (const int rc = scm.Configure(kDescription, kRestartDelayMs); rc != 0) {
      // A service without its recovery would stay down after a crash: taken back.
      const int undone = scm.Delete();
      TellFailure(StrFormat("ChangeServiceConfig2 failed - %s", ServiceErrorText(rc).c_str()),
                  undone == 0 ? "The service was not installed."
                              : StrFormat("The service was created but could not be deleted again "
                                          "(%s): run dozurav.exe -remove.",
                                          ServiceErrorText(undone).c_str()));
      return false;
    }
    StdOut(StrFormat("%s installed.\n", kServiceName));
    if (manager_runs != nullptr) *manager_runs = true;
    return true;
  }

  // The argument is ignored: Install returns true only after setting it to true, so the advice
  // here always assumes the manager is running.
  std::string NextSteps(bool) override {
    return StrFormat("Start it now with: net start \"%s\" (it starts with Windows from now on)\n"
                     "The console: %s\n",
                     kServiceName, ConsoleUrl().c_str());
  }

  std::string ModeHelp() override {
    return StrFormat(
        "  (none)        run as the Windows service \"%s\" (net start)\n"
        "  -install      register the service with the service control manager,\n"
        "                and add every key the settings file lacks, at its default\n"
        "  -remove       stop a running service and delete it\n",
        kServiceName);
  }
  std::string NotStartedText() override {
    return StrFormat("Not started by the service control manager: start it with net start \"%s\", "
                     "or run dozurav -debug to run in this console, dozurav --help for more.\n",
                     kServiceName);
  }

  // The order is manager, then service, then stop, then delete; an open failure returns before
  // anything is changed.
  bool Remove() override {
    ServiceControl scm;
    if (const int rc = scm.OpenManager(); rc != 0) {
      TellFailure(StrFormat("OpenSCManager failed - %s", ServiceErrorText(rc).c_str()),
                  "Nothing was removed: run -remove from a command prompt opened as administrator.");
      return false;
    }
    if (const int rc = scm.Open(kServiceName); rc != 0) {
      TellFailure(StrFormat("OpenService failed - %s", ServiceErrorText(rc).c_str()),
                  "Nothing was removed.");
      return false;
    }
    bool stopped = true;
    // A stop request that is refused, for example for a service that is not running, leaves
    // stopped true and goes straight to deletion.
    if (scm.Stop() == 0) {
      StdOut(StrFormat("Stopping %s.", kServiceName));
      env().SleepMs(1000);
      int state = 0;
      // After the first second, state is polled once a second while the stop is pending; waited
      // runs 1 to 119, so the wait is 1 + 119 = 120 seconds at most. A failing query also ends the
      // loop.
      for (int waited = 1; scm.QueryState(&state) == 0 && state == kServiceStopPending &&
                           waited < kStopWaitSeconds;
           ++waited) {
        StdOut(".");
        env().SleepMs(1000);
      }
      // Only an explicit stopped state counts; if a query failed, whatever value state last held
      // decides.
      stopped = state == kServiceStopped;
      StdOut(StrFormat(stopped ? "\n%s stopped.\n" : "\n%s failed to stop.\n", kServiceName));
    }
    // The delete is attempted even when the stop did not finish; the result then still reports
    // failure through stopped.
    if (const int rc = scm.Delete(); rc != 0) {
      TellFailure(StrFormat("DeleteService failed - %s", ServiceErrorText(rc).c_str()),
                  "The service is still installed.");
      return false;
    }
    StdOut(StrFormat("%s removed.\n", kServiceName));
    if (!stopped) {
      StdErr(StrFormat("%s goes once it has stopped: stop it with net stop \"%s\".\n", kServiceName,
                       kServiceName));
    }
    return stopped;
  }
};

}  // namespace

// A single instance, created on the first call and never freed, so callers may keep the reference
// for the whole run.
ServiceManager& SystemServiceManager() {
  static WindowsServiceManager* manager = new WindowsServiceManager;  // never destroyed
  return *manager;
}

}  // namespace doz

// The system's service manager, as -install and -remove use it: one
// interface, one back end per system (systemd on Linux:
// systemd_manager_posix.cc). A back end prints its own lines: the step that
// failed (on standard error) with what to do next, or what it did.
#pragma once

#include <string>

namespace doz {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers the running program as the service and enables it. Prints
  // "... installed." or the failing step's line; false when it failed, and
  // then nothing of its own is left behind. *manager_runs: whether the
  // manager runs here, so the service can be started now.
  [[nodiscard]] virtual bool Install(bool* manager_runs) = 0;
  // The lines -install ends with: how to start the service (or why it
  // cannot be started yet and what to run instead) and the console's
  // address.
  virtual std::string NextSteps(bool manager_runs) = 0;
  // The help's lines for service mode, -install and -remove.
  virtual std::string ModeHelp() = 0;
  // The line service mode prints when the program was started from a
  // console or a shell instead of by the manager: how to start it.
  virtual std::string NotStartedText() = 0;
  // Stops a running service, then unregisters it. Prints "... removed." or
  // the failing step's line; false when the service did not stop or is
  // still installed.
  [[nodiscard]] virtual bool Remove() = 0;
  // The line --help gives about where the service is registered and how to
  // name another place ("Unit folder:   /etc/systemd/system/ (VELK_UNIT_DIR
  // names another; ...)"); empty when there is nothing to say.
  virtual std::string HelpLine() { return std::string(); }
};

// The manager of the system the program was built for.
ServiceManager& SystemServiceManager();

}  // namespace doz

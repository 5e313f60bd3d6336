// The Windows service control manager, as -install and -remove use it
// there (service/service_manager_win.cc). Each call returns 0 or the
// system's error code; ServiceErrorText words such a code.
#pragma once

#include <memory>
#include <string>

namespace doz {

class ServiceControl {
 public:
  ServiceControl();
  ~ServiceControl();
  ServiceControl(const ServiceControl&) = delete;
  ServiceControl& operator=(const ServiceControl&) = delete;

  // Opens the manager of this machine with every right.
  [[nodiscard]] int OpenManager();
  // Creates the service `name` (also its display name): its own process,
  // started with the system, as LocalSystem, running `executable` without
  // arguments. Error 1073 when a service of that name exists.
  [[nodiscard]] int Create(const std::string& name, const std::string& executable);
  // The service's description, and its recovery: restarted `restart_delay_ms`
  // after each of its first three failures, the count reset after a day.
  [[nodiscard]] int Configure(const std::string& description, int restart_delay_ms);
  // Opens the existing service `name` with every right.
  [[nodiscard]] int Open(const std::string& name);
  // Sends the stop control.
  [[nodiscard]] int Stop();
  // The service's current state (1 stopped ... 4 running, service_os.h).
  [[nodiscard]] int QueryState(int* state);
  // Marks the open service for deletion (it goes once no handle is open
  // and it has stopped).
  [[nodiscard]] int Delete();

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
};

// "<the system's message> (0x<code>)" for a code the calls above return;
// only the code when the system has no message for it.
std::string ServiceErrorText(int code);

}  // namespace doz

// The service control manager's calls behind ServiceControl.
#include <windows.h>

#include "base/format.h"
#include "platform/service_control.h"
#include "platform/win_util.h"

namespace doz {

// Owns both handles and closes whichever was opened when the ServiceControl goes, the service's
// before the manager's. A fresh ServiceControl holds neither.
struct ServiceControl::Handles {
  SC_HANDLE manager = nullptr;
  SC_HANDLE service = nullptr;
  ~Handles() {
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
  }
};

namespace {
// Turns a failed call into the code the methods return. A last error of 0 becomes
// ERROR_GEN_FAILURE, so a failure never reads as the 0 that callers take for success.
int LastError() {
  const DWORD e = GetLastError();
  return e != 0 ? static_cast<int>(e) : static_cast<int>(ERROR_GEN_FAILURE);
}
}  // namespace

ServiceControl::ServiceControl() : h_(std::make_unique<Handles>()) {}
ServiceControl::~ServiceControl() = default;

// Must come first: Create and Open both go through the manager handle set here.
int ServiceControl::OpenManager() {
  h_->manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  return h_->manager != nullptr ? 0 : LastError();
}

int ServiceControl::Create(const std::string& name, const std::string& executable) {
  const std::wstring wname = win::Wide(name);
  // Quoted: the path has blanks (C:\Program Files\...), and an unquoted one
  // would let C:\Program.exe run first.
  const std::wstring command = L"\"" + win::Wide(executable) + L"\"";
  // The L"\0" literal plus its terminator ends the dependency list at once, so the service depends
  // on nothing. The two nullptrs after it (account and password) give the LocalSystem account.
  h_->service = CreateServiceW(h_->manager, wname.c_str(), wname.c_str(), SERVICE_ALL_ACCESS,
                               SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               command.c_str(), nullptr, nullptr, L"\0", nullptr, nullptr);
  return h_->service != nullptr ? 0 : LastError();
}

// Needs a service handle from Create or Open. It stops at the first failed call, so a failed
// description leaves the failure actions unset.
int ServiceControl::Configure(const std::string& description, int restart_delay_ms) {
  std::wstring text = win::Wide(description);
  SERVICE_DESCRIPTIONW desc{text.data()};
  if (!ChangeServiceConfig2W(h_->service, SERVICE_CONFIG_DESCRIPTION, &desc)) return LastError();
  SC_ACTION actions[3];
  for (SC_ACTION& a : actions) {
    a.Type = SC_ACTION_RESTART;
    a.Delay = static_cast<DWORD>(restart_delay_ms);
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  // In seconds: 86400 is one day.
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(h_->service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return LastError();
  return 0;
}

int ServiceControl::Open(const std::string& name) {
  h_->service = OpenServiceW(h_->manager, win::Wide(name).c_str(), SERVICE_ALL_ACCESS);
  return h_->service != nullptr ? 0 : LastError();
}

// Both this and QueryState act on the handle that Create or Open left in h_->service.
int ServiceControl::Stop() {
  SERVICE_STATUS status{};
  return ControlService(h_->service, SERVICE_CONTROL_STOP, &status) ? 0 : LastError();
}

int ServiceControl::QueryState(int* state) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(h_->service, &status)) return LastError();
  *state = static_cast<int>(status.dwCurrentState);
  return 0;
}

int ServiceControl::Delete() { return DeleteService(h_->service) ? 0 : LastError(); }

// FormatMessageW allocates the buffer itself, so LocalFree releases it. The system's texts end in
// "\r\n", which the loop below trims. For example, code 1073 gives its message followed by "
// (0x431)".
std::string ServiceErrorText(int code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = win::Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  const std::string hex = StrFormat("(0x%x)", static_cast<unsigned>(code));
  return text.empty() ? hex : text + " " + hex;
}

}  // namespace doz

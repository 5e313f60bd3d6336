// The service host's system calls on Windows: the service control
// manager's dispatcher, control handler and status, the event log, and
// Ctrl-C and Ctrl-Break of the console.
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/service_os.h"
#include "platform/win_util.h"

namespace doz {

// Under the service control manager there is no notify socket: the state
// goes through ServiceSetStatus, and there is no watchdog.
bool ServiceManagerPresent() { return false; }

bool ServiceNotify(const std::string&) { return false; }

namespace {

// The dispatcher's state: set once before StartServiceCtrlDispatcherW, read
// by the service main and the control handler it calls on its threads.
struct Dispatch {
  std::wstring name;
  std::function<void()> service_main;
  std::function<void(int)> on_control;
};
Dispatch* g_dispatch = nullptr;                    // set before the dispatcher starts, then read only
std::atomic<SERVICE_STATUS_HANDLE> g_status_handle{nullptr};  // set by the service main

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
  if (g_dispatch != nullptr) g_dispatch->on_control(static_cast<int>(control));
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(g_dispatch->name.c_str(), OnServiceControl, nullptr);
  if (handle == nullptr) return;  // nothing can be reported then
  g_status_handle.store(handle);
  g_dispatch->service_main();
}

}  // namespace

int ServiceSetStatus(int state, int exit_code, int wait_hint_ms, unsigned checkpoint) {
  SERVICE_STATUS_HANDLE handle = g_status_handle.load();
  if (handle == nullptr) return ERROR_INVALID_HANDLE;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = static_cast<DWORD>(state);
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
  status.dwWin32ExitCode = static_cast<DWORD>(exit_code);
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = checkpoint;
  status.dwWaitHint = static_cast<DWORD>(wait_hint_ms);
  if (SetServiceStatus(handle, &status)) return 0;
  return static_cast<int>(GetLastError());
}

int RunServiceDispatcher(const std::string& name, std::function<void()> service_main,
                         std::function<void(int control)> on_control) {
  // Kept for the life of the process: the manager may call until it ends.
  g_dispatch = new Dispatch{win::Wide(name), std::move(service_main), std::move(on_control)};
  std::wstring table_name = g_dispatch->name;
  SERVICE_TABLE_ENTRYW table[] = {{table_name.data(), ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  return static_cast<int>(GetLastError());
}

std::optional<int64_t> ServiceWatchdogMs() { return std::nullopt; }

void SystemLogError(const std::string& ident, const std::string& first, const std::string& second) {
  HANDLE source = RegisterEventSourceW(nullptr, win::Wide(ident).c_str());
  if (source == nullptr) return;  // no entry then, as on a system without the log
  const std::wstring text = win::Wide(first + " " + second);
  LPCWSTR strings[1] = {text.c_str()};
  ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(source);
}

namespace {

std::mutex g_handler_mu;
std::function<void(StopSignal)>* g_handler = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  std::function<void(StopSignal)> handler;
  {
    std::lock_guard<std::mutex> lock(g_handler_mu);
    if (g_handler == nullptr) return FALSE;
    handler = *g_handler;
  }
  switch (event) {
    case CTRL_C_EVENT: handler(StopSignal::kInterrupt); return TRUE;
    case CTRL_BREAK_EVENT: handler(StopSignal::kQuit); return TRUE;
    default: return FALSE;  // closing, log-off, shut-down: the system's default
  }
}

}  // namespace

void StartStopSignalThread(std::function<void(StopSignal)> handler) {
  {
    std::lock_guard<std::mutex> lock(g_handler_mu);
    // Kept for the life of the process: the system may call at any time.
    g_handler = new std::function<void(StopSignal)>(std::move(handler));
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace doz

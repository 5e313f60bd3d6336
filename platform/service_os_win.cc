// The service host's system calls on Windows: the event log, and Ctrl-C
// and Ctrl-Break of the console. Running under the service control manager
// comes with the Windows service (not yet here): ServiceManagerPresent is
// false, so the program runs as in a console.
#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/service_os.h"
#include "platform/win_util.h"

namespace doz {

bool ServiceManagerPresent() { return false; }

bool ServiceNotify(const std::string&) { return false; }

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

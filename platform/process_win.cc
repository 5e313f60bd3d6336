#include <windows.h>

#include <malloc.h>
#include <psapi.h>

#include <cerrno>
#include <cstring>

#include "platform/process.h"
#include "platform/win_util.h"

namespace doz {

// Windows has no user ids: the process's user is told by its token
// (Principal); 0 stands for "the system's own", which the service is.
uint32_t EffectiveUserId() { return 0; }

int RaiseOpenFileLimit(uint64_t* before, uint64_t* after) {
  // Handles have no per-process soft limit to raise.
  *before = *after = 16u * 1024 * 1024;
  return 0;
}

void ReturnLargeBlocksWhenFreed() {}

void ReturnFreedMemory() {
  // The C runtime's heap gives its free pages back; the answer changes
  // nothing here.
  (void)_heapmin();
}

ProcessUsage ReadProcessUsage() {
  ProcessUsage usage;
  PROCESS_MEMORY_COUNTERS counters{};
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    usage.resident_bytes = static_cast<int64_t>(counters.WorkingSetSize);
  }
  DWORD handles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &handles)) usage.open_fds = handles;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    auto ticks = [](const FILETIME& ft) {
      return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) |
                                  ft.dwLowDateTime);
    };
    usage.cpu_seconds = static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
    usage.start_time = static_cast<double>(ticks(created) - 116444736000000000LL) / 1e7;
  }
  return usage;
}

bool IsResourceShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

int ShortageNow() {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (h == nullptr) return win::LastErrno() == ENOMEM ? ENOMEM : EMFILE;
  CloseHandle(h);
  return 0;
}

std::string SystemErrorText(int error) {
  const char* text = std::strerror(error);
  return text != nullptr ? text : "Unknown error";
}

}  // namespace doz

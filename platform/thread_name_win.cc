#include <windows.h>

#include "platform/thread_name.h"
#include "platform/win_util.h"

namespace doz {

void NameThisThread(const std::string& name) {
  // SetThreadDescription, looked up where it is (Windows 10 1607 on): the
  // compiler's headers do not declare it. A thread without its name works
  // the same.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set != nullptr) (void)set(GetCurrentThread(), win::Wide(name).c_str());
}

}  // namespace doz

#include "common/ThreadName.h"

#include <windows.h>

#include <string>

namespace tavrin {

// SetThreadDescription came with Windows 10 1607; looked up at run time so
// that an older kernel32 (or wine's) only loses the name.
void NameThisThread(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto setDescription = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (setDescription == nullptr) return;
  const std::wstring wide(name.begin(), name.end());  // our names are ASCII
  (void)setDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace tavrin

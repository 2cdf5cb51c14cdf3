#include "tests/support/Wine.h"

#include <windows.h>

namespace tavrin::testsupport {

std::string WineVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return "";
  using Fn = const char*(__cdecl*)();
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  return fn != nullptr ? fn() : "";
}

}  // namespace tavrin::testsupport

#include <windows.h>

#include "DetachedTasksDrained.h"
#include "FakeLibrary.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/win/WinText.h"

namespace tavrin::video::testing {

std::string ExecutableDirectory() {
  const Result<std::string> exe = platform::ExecutablePath();
  return platform::DirectoryOf(exe.ok() ? exe.value() : std::string());
}
std::string FakeLibraryPath() { return ExecutableDirectory() + "\\" + platform::OpenH264FileName(); }
std::string IncompleteLibraryDirectory() { return ExecutableDirectory() + "\\incomplete"; }
std::string IncompleteLibraryPath() { return IncompleteLibraryDirectory() + "\\" + platform::OpenH264FileName(); }
std::string MissingLibraryPath() { return "C:\\nonexistent-tavrin\\" + platform::OpenH264FileName(); }

// GetModuleHandleW finds a loaded module by its full path without loading
// it or counting a reference.
bool IsMapped(const std::string& path) { return ::GetModuleHandleW(platform::win::Widen(path).c_str()) != nullptr; }

FakeOpenH264Control* LoadedFake() {
  HMODULE module = ::GetModuleHandleW(platform::win::Widen(FakeLibraryPath()).c_str());
  if (module == nullptr) return nullptr;
  auto get = reinterpret_cast<FakeOpenH264Control* (*)()>(
      reinterpret_cast<void*>(::GetProcAddress(module, "FakeOpenH264GetControl")));
  return get != nullptr ? get() : nullptr;
}

}  // namespace tavrin::video::testing

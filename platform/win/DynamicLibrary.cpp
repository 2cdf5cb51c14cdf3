#include "platform/DynamicLibrary.h"

#include <windows.h>

#include "platform/win/WinText.h"

namespace tavrin::platform {

namespace {

class WinLibrary final : public DynamicLibrary {
 public:
  explicit WinLibrary(HMODULE module) : module_(module) {}
  ~WinLibrary() override { ::FreeLibrary(module_); }
  WinLibrary(const WinLibrary&) = delete;
  WinLibrary& operator=(const WinLibrary&) = delete;

  // ERROR_PROC_NOT_FOUND (127) when the file lacks the export.
  Result<void*> Symbol(const std::string& name) const override {
    FARPROC address = ::GetProcAddress(module_, name.c_str());
    if (address == nullptr) return Error::New(win::SystemErrorText(::GetLastError()));
    return reinterpret_cast<void*>(address);
  }

 private:
  HMODULE module_;
};

}  // namespace

// The error text is the system's alone, as the loader reports it:
// ERROR_MOD_NOT_FOUND (126) for a missing file or dependency,
// ERROR_BAD_EXE_FORMAT (193) for a file that is not a 64-bit library.
Result<std::unique_ptr<DynamicLibrary>> DynamicLibrary::Open(const std::string& path) {
  // No error dialog box for a damaged file: this is a background program.
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = ::LoadLibraryW(win::Widen(path).c_str());
  const DWORD err = ::GetLastError();
  ::SetErrorMode(previous);
  if (module == nullptr) return Error::New(win::SystemErrorText(err));
  return std::unique_ptr<DynamicLibrary>(std::make_unique<WinLibrary>(module));
}

}  // namespace tavrin::platform

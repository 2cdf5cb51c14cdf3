#include "platform/Process.h"

// windows.h first: shellapi.h builds on its types.
#include <windows.h>
// (separate block, so include sorting keeps the order)
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win/WinText.h"

namespace tavrin::platform {

int64_t CurrentProcessID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

Result<std::string> ExecutablePath() {
  // The path may exceed MAX_PATH (long-path aware systems): grow until the
  // answer fits, which GetModuleFileNameW signals by not filling the buffer.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::SysError("GetModuleFileNameW", ::GetLastError());
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return win::SysError("GetModuleFileNameW", ERROR_INSUFFICIENT_BUFFER);
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  // argv is in the ANSI code page, which cannot hold every name; the wide
  // command line can.
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) args.push_back(win::Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void PrepareStandardStreams() {
  // Text mode would turn each "\n" into "\r\n"; the service reads our
  // output byte for byte, as on every other system.
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

// The process heap already returns large blocks to the system and keeps
// small ones in its low-fragmentation front end: nothing to tune.
void TuneAllocator() {}

}  // namespace tavrin::platform

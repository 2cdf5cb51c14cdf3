#include "tests/support/Files.h"

#include <windows.h>

#include "platform/win/WinText.h"

namespace tavrin::testsupport {

std::string MakeTempDirectory(const std::string& leaf) {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return "";
  const std::string prefix = platform::win::Narrow(std::wstring_view(base, n)) + leaf + "-" +
                             std::to_string(::GetCurrentProcessId()) + "-";
  // A fresh name: a directory left by an earlier process of the same id
  // is not reused.
  for (unsigned i = 0; i < 1000; ++i) {
    const std::string path = prefix + std::to_string(i);
    if (::CreateDirectoryW(platform::win::Widen(path).c_str(), nullptr)) return path;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

std::optional<unsigned> FileMode(const std::string&) { return std::nullopt; }

std::string MissingDirectoryText() { return platform::win::SystemErrorText(ERROR_PATH_NOT_FOUND); }

}  // namespace tavrin::testsupport

// A fresh directory under the temporary directory, removed with its files
// (one level deep) at the end of the test.
#pragma once

#include <windows.h>

#include <string>

#include "platform/win/WinText.h"

namespace tavrin::testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& leaf) {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    path_ = platform::win::Narrow(std::wstring_view(base, n)) + leaf + "-" + std::to_string(::GetCurrentProcessId());
    ::CreateDirectoryW(platform::win::Widen(path_).c_str(), nullptr);
  }
  ~TempDir() { removeTree(path_); }
  const std::string& Path() const { return path_; }

 private:
  static void removeTree(const std::string& dir) {
    WIN32_FIND_DATAW found{};
    HANDLE h = ::FindFirstFileW(platform::win::Widen(dir + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = platform::win::Narrow(found.cFileName);
        if (name == "." || name == "..") continue;
        const std::string full = dir + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          removeTree(full);
        } else {
          ::DeleteFileW(platform::win::Widen(full).c_str());
        }
      } while (::FindNextFileW(h, &found));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(platform::win::Widen(dir).c_str());
  }
  std::string path_;
};

// The whole content of a file, or "" when it cannot be read.
inline std::string ReadFileBytes(const std::string& path) {
  HANDLE f = ::CreateFileW(platform::win::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buf[65536];
  DWORD n = 0;
  while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  ::CloseHandle(f);
  return out;
}

}  // namespace tavrin::testsupport

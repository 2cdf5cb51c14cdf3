#include "platform/PrivateFile.h"

#include <windows.h>

#include "platform/win/WinText.h"

namespace tavrin::platform {

// Default security, as for every file of the helper on Windows: the data
// directory's inherited permissions decide who may read it.
Error WritePrivateFile(const std::string& path, std::string_view data) {
  HANDLE file = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::SysError("open " + path, ::GetLastError());
  Error err;
  size_t done = 0;
  while (!err && done < data.size()) {
    const DWORD chunk = data.size() - done > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size() - done);
    DWORD n = 0;
    if (!::WriteFile(file, data.data() + done, chunk, &n, nullptr)) {
      err = win::SysError("write " + path, ::GetLastError());
      break;
    }
    done += n;
  }
  if (!::CloseHandle(file) && !err) err = win::SysError("close " + path, ::GetLastError());
  return err;
}

}  // namespace tavrin::platform

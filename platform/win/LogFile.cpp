#include "platform/LogFile.h"

#include <windows.h>

#include <mutex>

#include "platform/win/WinText.h"

namespace tavrin::platform {

namespace {

// The helpers of all sessions append to one file. Every line is written
// under an exclusive byte-range lock at the end-of-file position, so two
// processes never interleave within a line even where appending is not one
// atomic step (wine). The locked byte lies far beyond any real file size,
// so readers of the log are never blocked.
constexpr DWORD kLockOffsetHigh = 0x7fffffff;
constexpr DWORD kLockOffsetLow = 0xffffffff;

class WinLogFile final : public LogFile {
 public:
  explicit WinLogFile(HANDLE file) : file_(file) {}
  ~WinLogFile() override { Close(); }

  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (file_ == INVALID_HANDLE_VALUE) return;
    OVERLAPPED range{};
    range.Offset = kLockOffsetLow;
    range.OffsetHigh = kLockOffsetHigh;
    const bool locked = ::LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &range) != FALSE;
    // Offset 0xFFFFFFFF:0xFFFFFFFF writes at the current end of the file.
    OVERLAPPED at{};
    at.Offset = 0xffffffff;
    at.OffsetHigh = 0xffffffff;
    DWORD written = 0;
    // A failed or short write to the log has nowhere left to be reported.
    ::WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, &at);
    if (locked) {
      OVERLAPPED unlock{};
      unlock.Offset = kLockOffsetLow;
      unlock.OffsetHigh = kLockOffsetHigh;
      ::UnlockFileEx(file_, 0, 1, 0, &unlock);
    }
  }

  Error Close() override {
    std::lock_guard lock(mu_);
    if (file_ == INVALID_HANDLE_VALUE) return {};
    HANDLE f = file_;
    file_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(f)) return win::SysError("close log file", ::GetLastError());
    return {};
  }

 private:
  std::mutex mu_;
  HANDLE file_;
};

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the volume part ("C:", "\\server\share") that is never created.
size_t volumeLength(const std::string& path) {
  if (path.size() >= 2 && path[1] == ':') return 2;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    size_t i = path.find_first_of("\\/", 2);
    if (i == std::string::npos) return path.size();
    i = path.find_first_of("\\/", i + 1);
    return i == std::string::npos ? path.size() : i;
  }
  return 0;
}

}  // namespace

Error MakeDirectories(const std::string& dir) {
  const size_t volume = volumeLength(dir);
  for (size_t pos = volume + 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && !isSeparator(dir[pos])) continue;
    if (isSeparator(dir[pos - 1])) continue;  // "C:\" or a doubled separator
    const std::string prefix = dir.substr(0, pos);
    if (!::CreateDirectoryW(win::Widen(prefix).c_str(), nullptr)) {
      const DWORD err = ::GetLastError();
      if (err != ERROR_ALREADY_EXISTS) return win::SysError("mkdir " + prefix, err);
    }
  }
  const DWORD attributes = ::GetFileAttributesW(win::Widen(dir).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::SysError("mkdir " + dir, ::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return win::SysError("mkdir " + dir, ERROR_DIRECTORY);
  return {};
}

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& dir, const std::string& path) {
  if (Error err = MakeDirectories(dir)) return err;
  // Shared for reading and writing (every helper keeps it open), never
  // truncated: OPEN_ALWAYS creates it or opens it as it is.
  HANDLE file = ::CreateFileW(win::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::SysError("open " + path, ::GetLastError());
  return std::shared_ptr<LogFile>(std::make_shared<WinLogFile>(file));
}

}  // namespace tavrin::platform

// The service pipe on Windows: a named pipe opened in overlapped mode. Each
// read or write is issued overlapped and waited for together with a wake-up
// event, so that a new deadline or Close can interrupt a wait already in
// progress; a passed deadline cancels the operation with CancelIoEx.
#include "platform/Pipe.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/win/PipeTrust.h"
#include "platform/win/WinText.h"

namespace tavrin::platform {

namespace {

using win::SysError;
using win::TimeoutError;

// Milliseconds for WaitForMultipleObjects until deadline, rounded up so
// that we never wake just before it and spin; 0 once it has passed.
DWORD waitMillis(const std::optional<SteadyTime>& deadline) {
  if (!deadline) return INFINITE;
  const auto left = *deadline - SteadyClock::now();
  if (left <= Nanoseconds::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
}

struct Event {
  HANDLE h;
  explicit Event(bool manualReset) : h(::CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
  ~Event() {
    if (h != nullptr) ::CloseHandle(h);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// One direction of the connection: its completion event, its wake-up
// event and its deadline.
struct Direction {
  Event done{true};
  Event wake{false};
  std::optional<SteadyTime> deadline;  // guarded by the connection's mutex
};

class WinPipeConnection final : public PipeConnection {
 public:
  WinPipeConnection(HANDLE pipe, std::string name) : pipe_(pipe), name_(std::move(name)) {}
  ~WinPipeConnection() override {
    Close();
    ::CloseHandle(pipe_);
  }

  Result<size_t> Read(std::span<char> buf) override {
    const std::string op = "read " + name_;
    for (;;) {
      Result<DWORD> n = transfer(read_, true, buf.data(), clampLength(buf.size()), op);
      if (!n) return n.error();
      if (*n > 0) return static_cast<size_t>(*n);
      // A zero-length message carries nothing: read on.
    }
  }

  Error Write(std::span<const char> data) override {
    const std::string op = "write " + name_;
    size_t done = 0;
    while (done < data.size()) {
      Result<DWORD> n =
          transfer(write_, false, const_cast<char*>(data.data() + done), clampLength(data.size() - done), op);
      if (!n) return n.error();
      done += *n;
    }
    return {};
  }

  void SetReadDeadline(std::optional<SteadyTime> deadline) override { setDeadline(read_, deadline); }
  void SetWriteDeadline(std::optional<SteadyTime> deadline) override { setDeadline(write_, deadline); }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    // The handle itself stays open until the destructor: a thread may still
    // be waiting on an operation that uses it. Cancelling is enough to wake
    // it, and the wake-ups cover one that is about to start.
    ::SetEvent(read_.wake.h);
    ::SetEvent(write_.wake.h);
    ::CancelIoEx(pipe_, nullptr);
    return {};
  }

 private:
  static DWORD clampLength(size_t n) { return n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n); }

  void setDeadline(Direction& d, std::optional<SteadyTime> deadline) {
    {
      std::lock_guard lock(mu_);
      d.deadline = deadline;
    }
    ::SetEvent(d.wake.h);
  }

  std::optional<SteadyTime> deadlineOf(const Direction& d) {
    std::lock_guard lock(mu_);
    return d.deadline;
  }

  Error closedError(const std::string& op) const { return Error::New(op + ": use of closed network connection"); }

  Error failure(bool isRead, const std::string& op, DWORD err) const {
    // The server closed its end (or disconnected us): end of stream.
    if (isRead && (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA)) {
      return Error::New("EOF", ErrorKind::EndOfStream);
    }
    return SysError(op, err);
  }

  // One overlapped ReadFile/WriteFile, waited for until it completes, the
  // deadline passes or Close is called.
  Result<DWORD> transfer(Direction& d, bool isRead, char* buf, DWORD len, const std::string& op) {
    if (closed_.load()) return closedError(op);
    OVERLAPPED ov{};
    ov.hEvent = d.done.h;
    ::ResetEvent(d.done.h);
    const BOOL started = isRead ? ::ReadFile(pipe_, buf, len, nullptr, &ov) : ::WriteFile(pipe_, buf, len, nullptr, &ov);
    const DWORD startErr = started ? ERROR_SUCCESS : ::GetLastError();
    if (!started && startErr != ERROR_IO_PENDING && startErr != ERROR_MORE_DATA) return failure(isRead, op, startErr);

    bool cancelled = false;
    if (!started && startErr == ERROR_IO_PENDING) {
      for (;;) {
        const DWORD ms = waitMillis(deadlineOf(d));
        if (ms == 0 || closed_.load()) break;
        const HANDLE handles[2] = {d.done.h, d.wake.h};
        const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, ms);
        if (r == WAIT_OBJECT_0) break;
        if (r == WAIT_OBJECT_0 + 1 || r == WAIT_TIMEOUT) continue;  // look at the deadline and Close again
        break;  // WAIT_FAILED: cancel below rather than wait blind
      }
      if (::WaitForSingleObject(d.done.h, 0) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_, &ov);
        cancelled = true;
      }
    }
    // Waits for the operation to be finished (cancellation included): the
    // OVERLAPPED and the buffer must not be reused before.
    DWORD n = 0;
    if (::GetOverlappedResult(pipe_, &ov, &n, TRUE)) return n;
    const DWORD err = ::GetLastError();
    if (err == ERROR_MORE_DATA) return n;  // part of a longer message: a byte stream to us
    if (err == ERROR_OPERATION_ABORTED) {
      if (n > 0) return n;  // completed in part before the cancel took hold
      if (closed_.load()) return closedError(op);
      if (cancelled) return TimeoutError(op);
    }
    return failure(isRead, op, err);
  }

  const HANDLE pipe_;
  const std::string name_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  Direction read_, write_;
};

}  // namespace

Result<std::unique_ptr<PipeConnection>> DialPipe(const std::string& name, Nanoseconds timeout) {
  const std::string op = "open " + name;
  const std::wstring wide = win::Widen(name);
  const SteadyTime deadline = SteadyClock::now() + timeout;
  for (;;) {
    // SECURITY_ANONYMOUS: the server may not act under our identity.
    HANDLE pipe = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      if (Error err = win::CheckPipeServer(pipe, op)) {
        ::CloseHandle(pipe);
        return err;
      }
      return std::unique_ptr<PipeConnection>(std::make_unique<WinPipeConnection>(pipe, name));
    }
    const DWORD err = ::GetLastError();
    // Every instance is in use: the server is busy.
    if (err != ERROR_PIPE_BUSY) return SysError(op, err);
    if (SteadyClock::now() >= deadline) return TimeoutError(op);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tavrin::platform

#include "tests/support/TestPipeServer.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "platform/win/WinText.h"

namespace tavrin::testsupport {

namespace {

constexpr DWORD kWaitMs = 5000;

// Waits for an overlapped operation; cancels it after kWaitMs.
bool finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD* n) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(ov.hEvent, kWaitMs) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
  return ::GetOverlappedResult(h, &ov, n, TRUE) != FALSE;
}

class NamedTestPipeServer final : public TestPipeServer {
 public:
  NamedTestPipeServer() {
    static std::atomic<int> counter{0};
    name_ = "\\\\.\\pipe\\tavrin-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    event_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    listening_ = newInstance();
    if (listening_ == INVALID_HANDLE_VALUE) std::abort();
  }
  ~NamedTestPipeServer() override {
    CloseClient();
    ::CloseHandle(listening_);
    ::CloseHandle(event_);
  }
  const std::string& Name() const override { return name_; }

  bool Accept() override {
    CloseClient();
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    const BOOL started = ::ConnectNamedPipe(listening_, &ov);
    DWORD n = 0;
    const bool connected =
        started || ::GetLastError() == ERROR_PIPE_CONNECTED || finish(listening_, ov, started, &n);
    if (!connected) return false;
    client_ = listening_;
    listening_ = newInstance();  // the next client finds a free instance
    return true;
  }
  bool Send(std::string_view bytes) override {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD n = 0;
    const BOOL started = ::WriteFile(client_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov);
    return finish(client_, ov, started, &n) && n == bytes.size();
  }
  std::optional<std::string> Receive() override {
    char tmp[4096];
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD n = 0;
    const BOOL started = ::ReadFile(client_, tmp, sizeof tmp, nullptr, &ov);
    if (!finish(client_, ov, started, &n) || n == 0) return std::nullopt;
    return std::string(tmp, n);
  }
  int Unread() const override { return -1; }
  void CloseClient() override {
    if (client_ == INVALID_HANDLE_VALUE) return;
    // Closing without DisconnectNamedPipe: what was written before still
    // reaches the client, which then reads the end of the stream.
    ::CloseHandle(client_);
    client_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE newInstance() const {
    return ::CreateNamedPipeW(platform::win::Widen(name_).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 65536, 65536,
                              0, nullptr);
  }

  std::string name_;
  HANDLE event_ = nullptr;
  HANDLE listening_ = INVALID_HANDLE_VALUE;
  HANDLE client_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<TestPipeServer> TestPipeServer::Create() { return std::make_unique<NamedTestPipeServer>(); }

std::string TestPipeServer::MissingPipeError(const std::string& name) {
  return "open " + name + ": " + platform::win::SystemErrorText(ERROR_FILE_NOT_FOUND);
}

}  // namespace tavrin::testsupport

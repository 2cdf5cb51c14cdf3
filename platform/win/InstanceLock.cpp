#include "platform/InstanceLock.h"

#include <windows.h>

#include "common/Str.h"
#include "platform/win/InstanceLockWait.h"
#include "platform/win/WinText.h"

namespace tavrin::platform {

namespace {

// A named mutex, owned by the thread that acquired it. The system marks it
// abandoned when that thread ends without releasing it (the process died),
// and the next waiter then owns it.
class MutexInstanceLock final : public InstanceLock {
 public:
  MutexInstanceLock(HANDLE mutex, bool abandoned) : mutex_(mutex), abandoned_(abandoned) {}
  ~MutexInstanceLock() override {
    ::ReleaseMutex(mutex_);
    ::CloseHandle(mutex_);
  }
  bool WasAbandoned() const override { return abandoned_; }

 private:
  HANDLE mutex_;
  bool abandoned_;
};

}  // namespace

namespace win {

WaitOutcome ClassifyMutexWait(DWORD result) {
  switch (result) {
    case WAIT_OBJECT_0:
      return WaitOutcome::Acquired;
    case WAIT_ABANDONED:
      return WaitOutcome::AcquiredAbandoned;
    case WAIT_TIMEOUT:
      return WaitOutcome::HeldElsewhere;
    case WAIT_FAILED:
      return WaitOutcome::Failed;
    default:
      return WaitOutcome::Unexpected;
  }
}

}  // namespace win

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& name) {
  // Default security, not owned at creation: ownership is taken by the
  // wait below, which also tells a live owner from an abandoned mutex.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, win::Widen(name).c_str());
  if (mutex == nullptr) return Error::Wrap("CreateMutex failed: ", Error::New(win::SystemErrorText(::GetLastError())));
  const DWORD result = ::WaitForSingleObject(mutex, 0);
  const DWORD waitErr = ::GetLastError();
  switch (win::ClassifyMutexWait(result)) {
    case win::WaitOutcome::Acquired:
    case win::WaitOutcome::AcquiredAbandoned:
      return std::unique_ptr<InstanceLock>(
          std::make_unique<MutexInstanceLock>(mutex, result == WAIT_ABANDONED));
    case win::WaitOutcome::HeldElsewhere:
      ::CloseHandle(mutex);
      return Error::New("mutex already owned by another instance");
    case win::WaitOutcome::Failed:
      ::CloseHandle(mutex);
      return Error::Wrap("WaitForSingleObject failed: ", Error::New(win::SystemErrorText(waitErr)));
    case win::WaitOutcome::Unexpected:
      break;
  }
  ::CloseHandle(mutex);
  return Error::New(Cat("unexpected wait result: ", result));
}

}  // namespace tavrin::platform

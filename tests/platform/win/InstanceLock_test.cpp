#include "platform/InstanceLock.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/win/InstanceLockWait.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

std::string uniqueMutexName() {
  static std::atomic<int> n{0};
  return "Global\\TavrinDesktop_test" + std::to_string(::GetCurrentProcessId()) + "_" + std::to_string(++n);
}

// A Windows mutex belongs to a thread and may be taken again by its owner,
// so a second helper is played by a second thread.
TEST(InstanceLock, HeldElsewhereIsRefusedUntilReleased) {
  const std::string name = uniqueMutexName();
  std::promise<void> acquired, release;
  std::thread owner([&] {
    auto lock = AcquireInstanceLock(name);
    ASSERT_TRUE(lock) << lock.error().Message();
    EXPECT_FALSE((*lock)->WasAbandoned());
    acquired.set_value();
    release.get_future().wait();
  });
  acquired.get_future().wait();
  auto second = AcquireInstanceLock(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "mutex already owned by another instance");
  release.set_value();
  owner.join();
  auto third = AcquireInstanceLock(name);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_FALSE((*third)->WasAbandoned());
}

// A holder that ends without releasing (a crashed helper) leaves the mutex
// abandoned; the next helper owns it.
TEST(InstanceLock, AbandonedMutexIsAcquired) {
  const std::string name = uniqueMutexName();
  std::thread crashed([&] {
    auto lock = AcquireInstanceLock(name);
    ASSERT_TRUE(lock) << lock.error().Message();
    (void)lock.value().release();  // never released: the thread ends owning it
  });
  crashed.join();
  auto next = AcquireInstanceLock(name);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_TRUE((*next)->WasAbandoned());
}

TEST(InstanceLock, CreateFailureIsWrapped) {
  // A namespace that does not exist.
  auto lock = AcquireInstanceLock("NoSuchNamespace\\TavrinDesktop_1");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().Message().rfind("CreateMutex failed: ", 0), 0u) << lock.error().Message();
}

TEST(InstanceLock, WaitResults) {
  const struct {
    DWORD result;
    win::WaitOutcome outcome;
  } cases[] = {
      {WAIT_OBJECT_0, win::WaitOutcome::Acquired},
      {WAIT_ABANDONED, win::WaitOutcome::AcquiredAbandoned},
      {WAIT_TIMEOUT, win::WaitOutcome::HeldElsewhere},
      {WAIT_FAILED, win::WaitOutcome::Failed},
      {WAIT_IO_COMPLETION, win::WaitOutcome::Unexpected},
      {1, win::WaitOutcome::Unexpected},
  };
  for (const auto& c : cases) EXPECT_EQ(win::ClassifyMutexWait(c.result), c.outcome) << c.result;
}

}  // namespace
}  // namespace tavrin::platform

// Detached tasks are counted while they run, so that the process can wait
// for them before it tears down its statics.
#include <gtest/gtest.h>

#include "common/DetachedTask.h"
#include "common/Signal.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(DetachedTask, CountedUntilItReturns) {
  const int before = RunningDetachedTasks();
  auto release = std::make_shared<OneShot>();
  auto started = std::make_shared<OneShot>();
  ASSERT_TRUE(StartDetachedTask([release, started] {
                started->Fire();
                release->Wait();
              }).IsNil());
  ASSERT_TRUE(started->WaitUntil(SteadyClock::now() + 20s));
  EXPECT_EQ(RunningDetachedTasks(), before + 1);
  // A stuck task makes the wait give up at its deadline.
  EXPECT_FALSE(WaitForDetachedTasks(SteadyClock::now() + 10ms));
  release->Fire();
  EXPECT_TRUE(WaitForDetachedTasks(SteadyClock::now() + 20s));
  EXPECT_EQ(RunningDetachedTasks(), 0);
}

}  // namespace
}  // namespace tavrin

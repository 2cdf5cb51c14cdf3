// Encoder creation tasks that a test left running (a creation past its time
// limit is left to finish on its own) must end before the process tears
// down its statics, which they still use: the fake library's script and the
// log. Included by one file of each program that loads the fake.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "common/DetachedTask.h"

namespace tavrin::video::testing {

class DetachedTasksDrained : public ::testing::Environment {
 public:
  void TearDown() override { WaitForDetachedTasks(SteadyClock::now() + std::chrono::seconds(20)); }
};

inline ::testing::Environment* const kDetachedTasksDrained =
    ::testing::AddGlobalTestEnvironment(new DetachedTasksDrained);

}  // namespace tavrin::video::testing

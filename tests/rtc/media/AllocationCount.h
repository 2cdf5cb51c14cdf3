// Counts the heap allocations (operator new) made on the calling thread
// while an AllocationCount is alive: a measure of work that does not depend
// on the machine's speed, for tests that pin how a cost grows with its input.
// The test binary's operator new is replaced to count (AllocationCount.cpp);
// other threads and other times are not counted.
#pragma once

#include <cstddef>

namespace tavrin::rtc::media::testing {

class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  size_t Count() const { return count_; }

 private:
  size_t count_ = 0;
  size_t* outer_;  // the enclosing count on this thread, restored on destruction
};

}  // namespace tavrin::rtc::media::testing

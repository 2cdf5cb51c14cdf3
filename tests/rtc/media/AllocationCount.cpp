#include "AllocationCount.h"

#include <cstdlib>
#include <new>

namespace tavrin::rtc::media::testing {
namespace {

thread_local size_t* counting = nullptr;

}  // namespace

AllocationCount::AllocationCount() : outer_(counting) { counting = &count_; }

AllocationCount::~AllocationCount() { counting = outer_; }

}  // namespace tavrin::rtc::media::testing

// The plain forms only: the library's containers allocate through them, and
// the array and nothrow forms forward to them.
void* operator new(std::size_t size) {
  if (tavrin::rtc::media::testing::counting != nullptr) ++*tavrin::rtc::media::testing::counting;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

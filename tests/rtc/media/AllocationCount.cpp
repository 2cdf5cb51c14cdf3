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

// Every form that allocates, so each pair meets: a sanitizer replaces the
// forms left out with its own, and memory from its nothrow new (which
// std::stable_sort's buffer uses) would reach this free.
namespace {

void* countedAllocation(std::size_t size) noexcept {
  if (tavrin::rtc::media::testing::counting != nullptr) ++*tavrin::rtc::media::testing::counting;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = countedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = countedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

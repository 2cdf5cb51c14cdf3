// PeerConnection::Create when the process runs short: out of descriptors
// (the socket opens, the socket thread's wake-up descriptor does not) or
// unable to start threads. Each runs in a death-test child, which alone is
// limited; the child reports what Create returned on its error output and
// exits 0 only when Create failed cleanly.
#include <gtest/gtest.h>

#include <cstdio>

#include "rtc/pc/PeerConnection.h"
#include "tests/rtc/pc/Scarcity.h"
#include "tests/rtc/pc/TestAPI.h"

namespace tavrin::rtc {
namespace {

// The address and undefined-behaviour sanitizers check memory by writing it
// to a pipe of their own; with no descriptor left that check fails and they
// report faults that are not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerNeedsDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitizerNeedsDescriptors = true;
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif
#else
constexpr bool kSanitizerNeedsDescriptors = false;
#endif

[[noreturn]] void createUnder(bool (*limit)()) {
  std::unique_ptr<API> api = testing::TestAPI(testing::LoopbackSettings());
  {
    // A first peer connection, with nothing short, sets the libraries up.
    Result<std::unique_ptr<PeerConnection>> warm = PeerConnection::Create(*api, {});
    if (!warm) {
      std::fprintf(stderr, "warm-up failed: %s\n", warm.error().Message().c_str());
      _exit(3);
    }
  }
  if (!limit()) {
    std::fprintf(stderr, "could not set the limit\n");
    _exit(3);
  }
  Result<std::unique_ptr<PeerConnection>> pc = PeerConnection::Create(*api, {});
  if (pc) {
    std::fprintf(stderr, "created\n");
    _exit(1);
  }
  std::fprintf(stderr, "refused: %s\n", pc.error().Message().c_str());
  _exit(0);
}

TEST(PeerConnectionCreate, FailsWithAnErrorWhenItsThreadsCannotStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool (*limit)();
    const char* want;  // in the error
    bool needsSpareDescriptors;
  };
  const Case cases[] = {
      {"descriptors exhausted", testing::AllowOneMoreDescriptor, "refused: failed to start the socket thread: ", true},
      {"no new threads", testing::ForbidNewThreads, "refused: failed to start the event thread: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsSpareDescriptors && kSanitizerNeedsDescriptors) continue;
    EXPECT_EXIT(createUnder(c.limit), ::testing::ExitedWithCode(0), c.want);
  }
}

}  // namespace
}  // namespace tavrin::rtc

#include "rtc/media/RetransmissionBudget.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;

const SteadyTime kT0 = SteadyTime{} + 1000s;
constexpr size_t kFloor = RetransmissionBudget::kMinBytesPerSecond;

// Spends all it can in 100-byte steps; returns the bytes spent.
size_t drain(RetransmissionBudget& budget, SteadyTime now) {
  size_t spent = 0;
  while (budget.TrySpend(100, now)) spent += 100;
  return spent;
}

TEST(RetransmissionBudget, WithoutMediaTheFloorRefillsIt) {
  RetransmissionBudget budget;
  EXPECT_EQ(drain(budget, kT0), kFloor) << "starts with one second of the floor";
  EXPECT_EQ(drain(budget, kT0 + 250ms), kFloor / 4);
  EXPECT_EQ(drain(budget, kT0 + 1h), kFloor) << "never holds more than one second's worth";
}

// The rate is counted in 100 ms slots, the current one included, so it is
// known to within a slot's worth.
TEST(RetransmissionBudget, RefillsAtTheRateTheMediaWentOutOverTheLastSecond) {
  RetransmissionBudget budget;
  // 200 kB a second, 20 kB every 100 ms, for two seconds.
  SteadyTime now = kT0;
  for (int i = 0; i < 20; ++i, now += 100ms) budget.OnMediaSent(20'000, now);
  EXPECT_NEAR(budget.BytesPerSecond(now), 200'000, 20'000);
  EXPECT_NEAR(drain(budget, now), 200'000, 20'000) << "full: about one second of the media's rate";
  budget.OnMediaSent(20'000, now);
  EXPECT_NEAR(drain(budget, now + 100ms), 20'000, 2'000) << "100 ms at about 200 kB/s";
  EXPECT_FALSE(budget.TrySpend(100, now + 100ms));

  // Once the media stops, what it sent ages out of the rate and the bucket.
  EXPECT_EQ(budget.BytesPerSecond(now + 2s), kFloor);
  EXPECT_EQ(drain(budget, now + 10s), kFloor);
}

}  // namespace
}  // namespace tavrin::rtc::media

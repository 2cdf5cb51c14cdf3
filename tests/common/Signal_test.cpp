#include "common/Signal.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/Mailbox.h"
#include "common/Ticker.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(OneShot, FiresOnceAndWakesLateWaiters) {
  OneShot s;
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.WaitUntil(SteadyClock::now()));
  int calls = 0;
  auto sub = s.OnFire([&] { ++calls; });  // already fired: runs at once
  EXPECT_EQ(calls, 1);
}

TEST(WaitAny, ReturnsTheFiredSignalOrTimesOut) {
  OneShot a, b;
  EXPECT_EQ(WaitAny({&a, &b}, SteadyClock::now() + 1ms), std::nullopt);
  std::thread t([&] { b.Fire(); });
  EXPECT_EQ(WaitAny({&a, &b}, SteadyClock::now() + 30s), std::optional<size_t>(1));
  t.join();
}

TEST(CancelToken, ErrorTextAndChildren) {
  CancelToken root;
  EXPECT_FALSE(root.Err());
  auto child = CancelToken::ChildOf(root);
  root.Cancel();
  EXPECT_EQ(root.Err().Message(), "context canceled");
  EXPECT_TRUE(root.Err().IsCanceled());
  EXPECT_TRUE(child->Cancelled());
}

TEST(Mailbox, OneSlotSurvivesAGoneCaller) {
  auto box = Mailbox<int>::Make();
  EXPECT_EQ(box->TakeUntil(SteadyClock::now() + 1ms), std::nullopt);
  std::thread late([box] { EXPECT_TRUE(box->Put(1)); });  // caller stopped waiting
  late.join();
  EXPECT_FALSE(box->Put(2));  // only one slot
  EXPECT_EQ(box->TryTake(), std::optional<int>(1));
}

TEST(TickSchedule, FirstTickAfterOnePeriodAndMissedTicksDropped) {
  const SteadyTime t0{};
  TickSchedule s(t0, 5s);
  EXPECT_FALSE(s.Consume(t0));
  EXPECT_FALSE(s.Consume(t0 + 4999ms));
  EXPECT_TRUE(s.Consume(t0 + 5s));
  EXPECT_EQ(s.Next(), t0 + 10s);
  // A beat that took 12 s: one held tick fires at once, 15 s is dropped and
  // the schedule stays on its grid.
  EXPECT_TRUE(s.Consume(t0 + 17s));
  EXPECT_EQ(s.Next(), t0 + 20s);
  EXPECT_FALSE(s.Consume(t0 + 19s));
}

TEST(Ticker, StopSignalEndsWait) {
  OneShot stop;
  stop.Fire();
  Ticker ticker(1h);
  EXPECT_FALSE(ticker.WaitTick({&stop}));
}

}  // namespace
}  // namespace tavrin

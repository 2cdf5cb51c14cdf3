#include "common/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// Observers run outside the signal's lock: one that unsubscribes itself,
// one that unsubscribes a later observer (which then never runs) and one
// that asks the signal about itself all return. Run under the lock, the
// first two deadlocked Fire.
TEST(OneShot, ObserversMayUnsubscribeAndTouchTheSignal) {
  OneShot s;
  std::vector<std::string> ran;
  OneShot::Subscription self, later;
  self = s.OnFire([&] {
    ran.push_back("self");
    self.reset();
  });
  auto other = s.OnFire([&] {
    ran.push_back("other");
    later.reset();
  });
  later = s.OnFire([&] { ran.push_back("later"); });
  auto asks = s.OnFire([&] {
    ran.push_back(s.WaitUntil(SteadyClock::now()) ? "asks fired" : "asks not fired");
  });
  OneShot fireReturned;
  std::thread firing([&] {
    s.Fire();
    fireReturned.Fire();
  });
  // The bound only turns a deadlock into a failure instead of a hung suite.
  if (!fireReturned.WaitUntil(SteadyClock::now() + 60s)) {
    firing.detach();  // stuck for good; nothing it holds is touched again
    FAIL() << "Fire deadlocked in an observer";
  }
  firing.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"self", "other", "asks fired"}));
}

// reset() on another thread while the observer runs waits for it: once
// reset returns, the observer is not running.
TEST(OneShot, ResetWaitsForARunningObserver) {
  OneShot s;
  OneShot entered, release;
  std::atomic<bool> finished{false};
  auto sub = s.OnFire([&] {
    entered.Fire();
    release.WaitUntil(SteadyClock::now() + 60s);
    finished = true;
  });
  std::thread firing([&] { s.Fire(); });
  ASSERT_TRUE(entered.WaitUntil(SteadyClock::now() + 60s));
  std::thread releaser([&] { release.Fire(); });
  sub.reset();
  EXPECT_TRUE(finished.load());
  releaser.join();
  firing.join();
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

#include "rtc/ice/CheckList.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::ice {
namespace {

TEST(PairPriority, RFC8445Formula) {
  struct Case {
    uint32_t g, d;
    uint64_t want;
  };
  const Case cases[] = {
      {2130706431, 1862270975, (uint64_t{1862270975} << 32) + 2 * uint64_t{2130706431} + 1},
      {1862270975, 2130706431, (uint64_t{1862270975} << 32) + 2 * uint64_t{2130706431}},
      {100, 100, (uint64_t{100} << 32) + 200},
  };
  for (const Case& c : cases) EXPECT_EQ(PairPriority(c.g, c.d), c.want) << c.g << " " << c.d;
}

CandidatePair pair(const char* local, const char* remote, uint32_t localPriority, uint32_t remotePriority,
                   const char* foundation) {
  CandidatePair p;
  p.localAddress = net::SocketAddress::Parse(local).value();
  p.remoteAddress = net::SocketAddress::Parse(remote).value();
  p.localPriority = localPriority;
  p.remotePriority = remotePriority;
  p.foundation = foundation;
  return p;
}

TEST(CheckList, OrderTriggeredThenWaitingThenFrozen) {
  CheckList list;
  const size_t low = *list.Add(pair("10.0.0.1:1", "10.0.0.2:1", 100, 100, "a"), Role::Controlled);
  const size_t high = *list.Add(pair("10.0.0.1:1", "10.0.0.3:1", 300, 300, "b"), Role::Controlled);
  const size_t frozen = *list.Add(pair("10.0.0.1:1", "10.0.0.4:1", 900, 900, "a"), Role::Controlled);
  EXPECT_EQ(list.Add(pair("10.0.0.1:1", "10.0.0.2:1", 1, 1, "z"), Role::Controlled), low);  // same addresses
  EXPECT_EQ(list[low].state, PairState::Waiting);
  EXPECT_EQ(list[high].state, PairState::Waiting);
  EXPECT_EQ(list[frozen].state, PairState::Frozen);  // foundation "a" already has a Waiting pair

  list.Trigger(low);
  EXPECT_EQ(list.NextTriggered(), low);
  EXPECT_EQ(list.NextTriggered(), std::nullopt);
  EXPECT_EQ(list.NextOrdinary(0), high);  // Waiting before the better Frozen one
  list[high].state = PairState::InProgress;
  list[low].state = PairState::InProgress;
  EXPECT_EQ(list.NextOrdinary(0), frozen);
  EXPECT_EQ(list.NextOrdinary(list[frozen].priority), std::nullopt);  // floor: nothing better

  list[low].state = PairState::Succeeded;
  list.Unfreeze("a");
  EXPECT_EQ(list[frozen].state, PairState::Waiting);

  // A settled pair is dropped from the queue; nominations are not.
  list.Trigger(low);
  EXPECT_EQ(list.NextTriggered(), std::nullopt);
  list[low].nominating = true;
  list.TriggerFirst(low);
  EXPECT_EQ(list.NextTriggered(), low);
}

TEST(CheckList, RoleDecidesWhichSideIsG) {
  CheckList list;
  const size_t i = *list.Add(pair("10.0.0.1:1", "10.0.0.2:1", 500, 700, "a"), Role::Controlled);
  EXPECT_EQ(list[i].priority, PairPriority(700, 500));
  list.Reprioritize(Role::Controlling);
  EXPECT_EQ(list[i].priority, PairPriority(500, 700));
  list.SetRemotePriority(list[i].remote, 800, Role::Controlling);
  EXPECT_EQ(list[i].priority, PairPriority(500, 800));
}

}  // namespace
}  // namespace tavrin::rtc::ice

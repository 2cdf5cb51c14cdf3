#include "rtc/media/Pacer.h"

#include <gtest/gtest.h>

#include <vector>

#include "TestSupport.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;

const SteadyTime kT0 = SteadyTime{} + 1000s;
constexpr int64_t kTarget = 1'000'000;  // paced at 2.5 Mbit/s: 312.5 bytes/ms

// A packet of `bytes` on the wire, numbered so that the order shows.
rtp::RTPPacket Packet(uint16_t seq, size_t bytes = 1200) {
  rtp::RTPPacket p = testing::Incoming(0x1234, seq, 0, 0);
  p.payload.assign(bytes - p.HeaderSize(), 0);
  return p;
}

struct Departure {
  uint16_t seq;
  bool retransmission;
  Nanoseconds at;  // after kT0
};

// Runs the pacer as its owner does: sends what is due, then sleeps until
// its timeout.
std::vector<Departure> Drain(Pacer& pacer, Nanoseconds from = 0ns) {
  std::vector<Departure> out;
  SteadyTime now = kT0 + from;
  while (true) {
    while (std::optional<Pacer::Due> d = pacer.PopDue(now)) {
      out.push_back({d->packet.sequenceNumber, d->retransmission, now - kT0});
    }
    const std::optional<SteadyTime> next = pacer.PollTimeout();
    if (!next) return out;
    EXPECT_GT(*next, now) << "a timeout that sends nothing would spin";
    now = *next;
  }
}

TEST(Pacer, SpreadsAFrameOnlyBeyondTheBurstAllowance) {
  struct Case {
    const char* name;
    size_t packets;
    bool linkLimited;
    Nanoseconds lastLeavesAfterAtLeast, lastLeavesBefore;
  };
  // 40 ms at 2.5 Mbit/s is 12.5 kB: ten 1200-byte packets leave at once.
  const Case cases[] = {
      {"a usual frame", 10, false, 0ms, 1ms},
      // 60 kB: (60 - 12.5) kB at 312.5 bytes/ms is about 150 ms.
      {"a key frame", 50, false, 140ms, 160ms},
      // The path holds the target down: 1.25 Mbit/s, 6.25 kB at once, the
      // rest of 60 kB in about 340 ms.
      {"a key frame into a thin link", 50, true, 330ms, 355ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer pacer;
    pacer.SetTargetRate(kTarget, c.linkLimited);
    for (uint16_t i = 0; i < c.packets; ++i) pacer.Enqueue(Packet(i), false, kT0);
    const std::vector<Departure> sent = Drain(pacer);
    ASSERT_EQ(sent.size(), c.packets);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].seq, i) << "media keeps its order";
    EXPECT_GE(sent.back().at, c.lastLeavesAfterAtLeast);
    EXPECT_LT(sent.back().at, c.lastLeavesBefore);
  }
}

TEST(Pacer, AnIdleSpellSavesNoMoreThanOneBurst) {
  Pacer pacer;
  pacer.SetTargetRate(kTarget);
  pacer.Enqueue(Packet(0), false, kT0);
  ASSERT_EQ(Drain(pacer).size(), 1u);
  // A minute of nothing, then 60 kB: paced as if sent after a short pause.
  for (uint16_t i = 0; i < 50; ++i) pacer.Enqueue(Packet(i), false, kT0 + 60s);
  const std::vector<Departure> sent = Drain(pacer, 60s);
  EXPECT_GE(sent.back().at, 60s + 140ms);
}

TEST(Pacer, RetransmissionsGoBeforeWaitingMedia) {
  Pacer pacer;
  pacer.SetTargetRate(kTarget);
  for (uint16_t i = 0; i < 50; ++i) pacer.Enqueue(Packet(i), false, kT0);
  ASSERT_TRUE(pacer.PopDue(kT0));
  pacer.Enqueue(Packet(1000), true, kT0 + 1ms);
  const std::vector<Departure> sent = Drain(pacer, 1ms);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().seq, 1000);
  EXPECT_TRUE(sent.front().retransmission);
  EXPECT_FALSE(sent.back().retransmission);
}

TEST(Pacer, NothingWaitsLongerThanTheQueueLimit) {
  // A sender far above its target (an encoder overshooting, a target cut
  // under a frame already queued): 1.2 MB against 2.5 Mbit/s would take
  // almost four seconds; the rate rises so that it leaves within the limit.
  Pacer pacer;
  pacer.SetTargetRate(kTarget);
  for (uint16_t i = 0; i < 1000; ++i) pacer.Enqueue(Packet(i), false, kT0);
  const std::vector<Departure> sent = Drain(pacer);
  ASSERT_EQ(sent.size(), 1000u);
  EXPECT_LE(sent.back().at, Pacer::kMaxQueueDelay + 5ms);
}

TEST(Pacer, AnEmptyQueueAsksForNoWakeUp) {
  Pacer pacer;
  EXPECT_EQ(pacer.PollTimeout(), std::nullopt);
  EXPECT_FALSE(pacer.PopDue(kT0));
  pacer.Enqueue(Packet(0), false, kT0);
  EXPECT_EQ(pacer.PollTimeout(), kT0);
  EXPECT_TRUE(pacer.PopDue(kT0));
  EXPECT_EQ(pacer.PollTimeout(), std::nullopt);
  EXPECT_EQ(pacer.QueuedBytes(), 0u);
}

}  // namespace
}  // namespace tavrin::rtc::media

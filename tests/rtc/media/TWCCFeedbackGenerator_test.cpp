#include "rtc/media/TWCCFeedbackGenerator.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;
using rtcp::TWCCPacketStatus;
using testing::Incoming;

constexpr uint32_t kOurs = 0x0A0A0A0A;
constexpr uint32_t kTheirs = 0x5EED;
constexpr uint8_t kExtensionID = 5;
const SteadyTime kT0 = SteadyTime{} + 1000s;

TWCCPacketStatus got(int32_t ticks) { return {true, ticks}; }
constexpr TWCCPacketStatus kLost{false, 0};

struct Feedback {
  rtcp::TransportLayerCC cc;
  std::vector<TWCCPacketStatus> statuses;
};

class TWCCFeedbackGeneratorTest : public ::testing::Test {
 protected:
  TWCCFeedbackGeneratorTest() {
    chain_.Add(std::make_unique<TWCCFeedbackGenerator>(kOurs));
    chain_.BindRemoteStream({kTheirs, 102, testing::H264Codec(), kExtensionID}, kT0);
  }
  void receive(uint16_t transportSeq, Nanoseconds at, uint32_t ssrc = kTheirs) {
    rtp::RTPPacket p = Incoming(ssrc, 1);
    p.SetExtension(kExtensionID, {static_cast<uint8_t>(transportSeq >> 8), static_cast<uint8_t>(transportSeq)});
    chain_.OnIncomingRTP(p, kT0 + at);
  }
  // The feedback sent at `at`, one compound each, decoded.
  std::vector<Feedback> feedbackAt(Nanoseconds at) {
    std::vector<Feedback> out;
    for (const auto& compound : testing::RunAt(chain_, kT0 + at)) {
      EXPECT_EQ(compound.size(), 1u);
      const auto* cc = std::get_if<rtcp::TransportLayerCC>(&compound[0]);
      EXPECT_NE(cc, nullptr);
      if (!cc) continue;
      EXPECT_EQ(cc->senderSSRC, kOurs);
      auto statuses = cc->Statuses();
      EXPECT_TRUE(statuses.ok());
      if (statuses.ok()) out.push_back({*cc, *statuses});
    }
    return out;
  }

  ProcessorChain chain_;
};

TEST_F(TWCCFeedbackGeneratorTest, ArrivalsAndLossesEveryHundredMilliseconds) {
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  receive(10, 0ms);
  receive(11, 1ms);
  receive(13, 7ms);
  EXPECT_EQ(chain_.PollTimeout(), kT0 + 100ms);
  EXPECT_TRUE(feedbackAt(99ms).empty());
  auto fb = feedbackAt(100ms);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].cc.mediaSSRC, kTheirs);
  EXPECT_EQ(fb[0].cc.baseSequenceNumber, 10);
  EXPECT_EQ(fb[0].cc.referenceTime, 0);
  EXPECT_EQ(fb[0].cc.feedbackPacketCount, 0);
  // Deltas in 250 us ticks: 0 from the reference, +1 ms, +6 ms.
  EXPECT_EQ(fb[0].statuses, (std::vector<TWCCPacketStatus>{got(0), got(4), kLost, got(24)}));
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt) << "nothing left to report";

  // The next report starts where this one ended; its reference time is the
  // first arrival's 64 ms slot (150 ms -> slot 2 = 128 ms, 22 ms = 88 ticks).
  receive(15, 150ms);
  receive(13, 160ms);  // reported lost already: not reported again
  fb = feedbackAt(200ms);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].cc.baseSequenceNumber, 14);
  EXPECT_EQ(fb[0].cc.referenceTime, 2);
  EXPECT_EQ(fb[0].cc.feedbackPacketCount, 1);
  EXPECT_EQ(fb[0].statuses, (std::vector<TWCCPacketStatus>{kLost, got(88)}));
}

TEST_F(TWCCFeedbackGeneratorTest, ReorderedArrivalHasNegativeDelta) {
  receive(65535, 0ms);
  receive(1, 2ms);
  receive(0, 3ms);  // across the wrap, after 1
  const auto fb = feedbackAt(100ms);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].cc.baseSequenceNumber, 65535);
  EXPECT_EQ(fb[0].statuses, (std::vector<TWCCPacketStatus>{got(0), got(12), got(-4)}));
}

TEST_F(TWCCFeedbackGeneratorTest, LargeRunsSplitIntoSeveralReports) {
  for (int i = 0; i < 500; ++i) receive(static_cast<uint16_t>(i), Nanoseconds(i * 100'000));  // 0.1 ms apart
  const auto fb = feedbackAt(100ms);
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0].cc.baseSequenceNumber, 0);
  EXPECT_EQ(fb[0].statuses.size(), TWCCFeedbackGenerator::kMaxStatusesPerFeedback);
  EXPECT_EQ(fb[1].cc.baseSequenceNumber, 400);
  EXPECT_EQ(fb[1].statuses.size(), 100u);
  EXPECT_EQ(fb[1].cc.feedbackPacketCount, fb[0].cc.feedbackPacketCount + 1);
  for (const auto& f : fb) EXPECT_LT(f.cc.Serialize().size(), 1200u);
}

// A delta beyond 16 bits of 250 us ticks (8.19 s) cannot be written: the
// late packet opens a new report with its own reference time.
TEST_F(TWCCFeedbackGeneratorTest, LongSilenceOpensANewReport) {
  receive(1, 0ms);
  receive(2, 9s);
  const auto fb = feedbackAt(9100ms);  // the ticks in between were missed
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0].statuses, (std::vector<TWCCPacketStatus>{got(0)}));
  EXPECT_EQ(fb[1].cc.baseSequenceNumber, 2);
  EXPECT_EQ(fb[1].cc.referenceTime, 9000 / 64);
  EXPECT_EQ(fb[1].statuses, (std::vector<TWCCPacketStatus>{got((9000 % 64) * 4)}));
}

// The viewer numbers its packets: a jump in the numbering is not a burst of
// losses to report one by one. Reports stay bounded by what arrived.
TEST(TWCCFeedbackGenerator, JumpsInTheNumberingCostNoMoreReportsThanArrivals) {
  const struct {
    uint16_t step;  // between 20 packets, 1 ms apart
    size_t reports;
    size_t statuses;  // in all reports
  } cases[] = {
      {1, 1, 20},
      {50, 3, 951},       // 19 runs of 49 losses: reported, 400 statuses a report
      {400, 20, 7601},    // a run of 399 still fits a report
      {401, 20, 20},      // 400 in a row: a jump
      {1000, 20, 20},
      {30000, 20, 20},    // forward each time, across the wrap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << c.step);
    ProcessorChain chain;
    chain.Add(std::make_unique<TWCCFeedbackGenerator>(kOurs));
    chain.BindRemoteStream({kTheirs, 102, testing::H264Codec(), kExtensionID}, kT0);
    uint16_t seq = 7;
    for (int i = 0; i < 20; ++i, seq = static_cast<uint16_t>(seq + c.step)) {
      rtp::RTPPacket p = Incoming(kTheirs, static_cast<uint16_t>(i));
      p.SetExtension(kExtensionID, {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
      chain.OnIncomingRTP(p, kT0 + i * 1ms);
    }
    const auto compounds = testing::RunAt(chain, kT0 + 100ms);
    EXPECT_EQ(compounds.size(), c.reports);
    size_t statuses = 0, received = 0;
    for (const auto& compound : compounds) {
      const auto* cc = std::get_if<rtcp::TransportLayerCC>(&compound.at(0));
      ASSERT_NE(cc, nullptr);
      auto s = cc->Statuses();
      ASSERT_TRUE(s.ok());
      EXPECT_LE(s->size(), TWCCFeedbackGenerator::kMaxStatusesPerFeedback);
      statuses += s->size();
      for (const auto& status : *s) received += status.received;
    }
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(received, 20u) << "each arrival reported once";
  }
}

TEST_F(TWCCFeedbackGeneratorTest, OnlyPacketsWithTheNegotiatedExtension) {
  chain_.BindRemoteStream({0xB0B, 103, testing::H264Codec()}, kT0);  // negotiated without it
  receive(1, 0ms, 0xB0B);
  receive(2, 0ms, 0xC0C);  // not bound
  chain_.OnIncomingRTP(Incoming(kTheirs, 1), kT0);  // bound, but no extension
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  EXPECT_TRUE(feedbackAt(1s).empty());
}

}  // namespace
}  // namespace tavrin::rtc::media

#include "rtc/media/ReceiverReporter.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;
using testing::Incoming;

constexpr uint32_t kOurs = 0x0A0A0A0A;
constexpr uint32_t kTheirs = 0x5EED;
const SteadyTime kT0 = SteadyTime{} + 1000s;

class ReceiverReporterTest : public ::testing::Test {
 protected:
  ReceiverReporterTest() {
    chain_.Add(std::make_unique<ReceiverReporter>(kOurs, "cname-rr"));
    chain_.BindRemoteStream({kTheirs, 102, testing::H264Codec()}, kT0);
  }
  void receive(uint16_t seq, Nanoseconds at, uint32_t timestamp = 0, uint32_t ssrc = kTheirs) {
    chain_.OnIncomingRTP(Incoming(ssrc, seq, timestamp), kT0 + at);
  }
  // The report blocks of the RR sent at `at`; none when nothing was sent.
  std::vector<rtcp::ReceptionReport> blocksAt(Nanoseconds at) {
    const auto compounds = testing::RunAt(chain_, kT0 + at);
    if (compounds.empty()) return {};
    EXPECT_EQ(compounds.size(), 1u);
    EXPECT_EQ(compounds[0].size(), 2u) << "RR, then SDES";
    const auto* rr = std::get_if<rtcp::ReceiverReport>(&compounds[0][0]);
    EXPECT_NE(rr, nullptr);
    if (!rr) return {};
    EXPECT_EQ(rr->ssrc, kOurs);
    EXPECT_EQ(compounds[0][1], rtcp::RTCPPacket(rtcp::SourceDescription::CNAME(kOurs, "cname-rr")));
    return rr->reports;
  }

  ProcessorChain chain_;
};

TEST_F(ReceiverReporterTest, EverySecondFromTheFirstPacket) {
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
  EXPECT_TRUE(blocksAt(5s).empty());
  receive(1, 5500ms);
  EXPECT_EQ(chain_.PollTimeout(), kT0 + 6500ms);
  const struct {
    Nanoseconds at;
    size_t blocks;
  } steps[] = {{6499ms, 0}, {6500ms, 1}, {6500ms, 0}, {7500ms, 1}, {10s, 1}, {10499ms, 0}, {10500ms, 1}};
  for (const auto& s : steps) {
    EXPECT_EQ(blocksAt(s.at).size(), s.blocks) << "at " << s.at.count() << "ns";
  }
}

// RFC 3550 section 6.4.1 fields over two intervals, across the sequence wrap.
TEST_F(ReceiverReporterTest, LossAndExtendedHighestSequence) {
  for (uint16_t seq = 65530; seq != 10; ++seq) {
    if (seq != 65533 && seq != 2 && seq != 3) receive(seq, 10ms);
  }
  auto blocks = blocksAt(1010ms);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].ssrc, kTheirs);
  EXPECT_EQ(blocks[0].extendedHighestSequenceNumber, 65536u + 9) << "one cycle";
  EXPECT_EQ(blocks[0].totalLost, 3);
  EXPECT_EQ(blocks[0].fractionLost, 3 * 256 / 16);
  EXPECT_EQ(blocks[0].lastSenderReport, 0u) << "no SR received yet";
  EXPECT_EQ(blocks[0].delaySinceLastSenderReport, 0u);

  // Second interval: 2 arrives late, 10..19 in full; nothing lost in this
  // interval, fewer lost in all.
  receive(2, 1100ms);
  for (uint16_t seq = 10; seq < 20; ++seq) receive(seq, 1100ms);
  blocks = blocksAt(2010ms);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].fractionLost, 0);
  EXPECT_EQ(blocks[0].totalLost, 2);
  EXPECT_EQ(blocks[0].extendedHighestSequenceNumber, 65536u + 19);

  // Third: duplicates outnumber losses; fraction lost stays 0, the total
  // may go negative (section 6.4.1).
  for (int i = 0; i < 5; ++i) receive(19, 2100ms);
  blocks = blocksAt(3010ms);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].fractionLost, 0);
  EXPECT_EQ(blocks[0].totalLost, -3);
}

TEST_F(ReceiverReporterTest, EchoesTheLastSenderReport) {
  receive(1, 0ms);
  const uint64_t ntp = 0x1122334455667788ULL;
  const rtcp::RTCPPacket sr[] = {rtcp::SenderReport{kTheirs, ntp, 0, 1, 100, {}}};
  chain_.OnIncomingRTCP(sr, kT0 + 750ms);
  const auto blocks = blocksAt(1s);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].lastSenderReport, rtcp::NTPMiddle32(ntp));
  EXPECT_EQ(blocks[0].delaySinceLastSenderReport, 65536u / 4) << "0.25 s in 1/65536 s";
}

// Frames of three packets sharing a timestamp, 100 ms apart at 90 kHz. The
// packets within a frame trail by 5 and 10 ms and do not count; the fifth
// frame is 16 ms late (1440 ticks): J = 1440/16 = 90, then the on-time sixth
// changes transit by 1440 again: J = 90 + (1440 - 90)/16 = 174.375.
TEST_F(ReceiverReporterTest, InterarrivalJitter) {
  uint16_t seq = 0;
  for (int frame = 0; frame < 7; ++frame) {
    const uint32_t ts = 0xFFFFC000u + 9000u * frame;  // wraps at the second frame
    const Nanoseconds at = 100ms * frame + (frame == 5 ? 16ms : 0ms);
    for (int k = 0; k < 3; ++k) receive(seq++, at + 5ms * k, ts);
  }
  auto blocks = blocksAt(1s);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].jitter, 174u);
}

TEST_F(ReceiverReporterTest, OneBlockPerStreamHeard) {
  chain_.BindRemoteStream({0xB0B, 103, testing::H264Codec()}, kT0);
  chain_.BindRemoteStream({0xC0C, 104, testing::H264Codec()}, kT0);
  receive(1, 0ms);
  receive(7, 0ms, 0, 0xC0C);
  receive(8, 0ms, 0, 0xD0D);  // not bound
  const auto blocks = blocksAt(1s);
  ASSERT_EQ(blocks.size(), 2u) << "0xB0B sent nothing yet";
  EXPECT_EQ(blocks[0].ssrc, kTheirs);
  EXPECT_EQ(blocks[1].ssrc, 0xC0Cu);
  EXPECT_EQ(blocks[1].extendedHighestSequenceNumber, 7u);
  chain_.UnbindRemoteStream(kTheirs);
  chain_.UnbindRemoteStream(0xC0C);
  chain_.UnbindRemoteStream(0xB0B);
  EXPECT_EQ(chain_.PollTimeout(), std::nullopt);
}

}  // namespace
}  // namespace tavrin::rtc::media

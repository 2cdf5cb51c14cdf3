#include "rtc/media/StatisticsCollector.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "rtc/media/NACKGenerator.h"
#include "rtc/media/PeriodicPLIGenerator.h"
#include "rtc/media/SenderReporter.h"
#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;
using testing::Incoming;

constexpr uint32_t kOurs = 0x0A0A0A0A;    // our video stream, and our RTCP's sender
constexpr uint32_t kTheirs = 0x5EED;      // the viewer's camera
constexpr uint32_t kViewerRTCP = 0x7777;  // the viewer's RTCP sender
const SteadyTime kT0 = SteadyTime{} + 1000s;
constexpr int64_t kWallAtT0 = 1'700'000'000;

// The collector among the stages whose RTCP it counts, as a peer connection
// chains them.
class StatisticsCollectorTest : public ::testing::Test {
 protected:
  StatisticsCollectorTest() {
    chain_.Add(std::make_unique<PeriodicPLIGenerator>(kOurs));
    chain_.Add(std::make_unique<NACKGenerator>(kOurs));
    chain_.Add(std::make_unique<SenderReporter>("c", [this] { return wallAt(now_); }));
    auto stats = std::make_unique<StatisticsCollector>();
    stats_ = stats.get();
    chain_.Add(std::move(stats));
    chain_.BindLocalStream({kOurs, 102, testing::H264Codec()});
  }
  static WallTime wallAt(SteadyTime t) {
    const auto since = (t - kT0).count();
    return WallTime{kWallAtT0 + since / 1'000'000'000, static_cast<int32_t>(since % 1'000'000'000), 0, "UTC"};
  }
  void send(uint16_t seq, size_t payload, SteadyTime t) {
    now_ = t;
    rtp::RTPPacket p = Incoming(kOurs, seq, 0, payload);
    chain_.OnOutgoingRTP(p, t);
  }
  std::vector<std::vector<rtcp::RTCPPacket>> runAt(SteadyTime t) {
    now_ = t;
    return testing::RunAt(chain_, t);
  }
  void fromViewer(std::vector<rtcp::RTCPPacket> packets, SteadyTime t) { chain_.OnIncomingRTCP(packets, t); }

  SteadyTime now_ = kT0;
  ProcessorChain chain_;
  StatisticsCollector* stats_ = nullptr;
};

TEST_F(StatisticsCollectorTest, Outbound) {
  send(1, 1000, kT0);
  send(2, 500, kT0 + 10ms);
  // Our SR goes out at 1 s; the viewer echoes it 300 ms later, having held
  // it for 250 ms: 50 ms on the wire both ways.
  const auto sent = runAt(kT0 + 1s);
  ASSERT_EQ(sent.size(), 1u);
  const auto& sr = std::get<rtcp::SenderReport>(sent[0][0]);
  rtcp::ReceptionReport block{kOurs, 64, 3, 2, 900, rtcp::NTPMiddle32(sr.ntpTime), 65536 / 4};
  fromViewer({rtcp::ReceiverReport{kViewerRTCP, {block}}, rtcp::GenericNACK{kViewerRTCP, kOurs, {{1, 0x1}}},
              rtcp::PictureLossIndication{kViewerRTCP, kOurs}, rtcp::FullIntraRequest{kViewerRTCP, 0, {{kOurs, 1}}},
              rtcp::PictureLossIndication{kViewerRTCP, 0xDEAD}},
             kT0 + 1300ms);

  StreamStatistics s = stats_->Snapshot();
  ASSERT_EQ(s.outbound.size(), 1u);
  const OutboundStreamStats& o = s.outbound[0];
  EXPECT_EQ(o.ssrc, kOurs);
  EXPECT_EQ(o.mimeType, "video/H264");
  EXPECT_EQ(o.packets, 2u);
  EXPECT_EQ(o.payloadBytes, 1500u);
  EXPECT_EQ(o.headerBytes, 24u);
  EXPECT_EQ(o.nacksReceived, 1u);
  EXPECT_EQ(o.nackedPackets, 2u);
  EXPECT_EQ(o.plisReceived, 1u);
  EXPECT_EQ(o.firsReceived, 1u);
  ASSERT_TRUE(o.remote.has_value());
  EXPECT_EQ(o.remote->fractionLost, 64);
  EXPECT_EQ(o.remote->packetsLost, 3);
  EXPECT_EQ(o.remote->jitter, 10ms) << "900 ticks at 90 kHz";
  EXPECT_EQ(o.remote->roundTripTime, 50ms);

  // A block echoing no SR of ours updates the figures, not the RTT.
  block.lastSenderReport = 0x12345678;
  block.fractionLost = 0;
  fromViewer({rtcp::ReceiverReport{kViewerRTCP, {block}}}, kT0 + 2s);
  s = stats_->Snapshot();
  EXPECT_EQ(s.outbound[0].remote->fractionLost, 0);
  EXPECT_EQ(s.outbound[0].remote->roundTripTime, 50ms);
}

TEST_F(StatisticsCollectorTest, Inbound) {
  chain_.BindRemoteStream({kTheirs, 103, testing::H264Codec()}, kT0);  // the PLI generator asks at once
  testing::DrainRTCP(chain_);
  for (uint16_t seq : {1, 2, 4, 5}) chain_.OnIncomingRTP(Incoming(kTheirs, seq, 0, 300), kT0 + 10ms);
  const auto sent = runAt(kT0 + 100ms);  // the NACK generator asks for 3
  ASSERT_EQ(sent.size(), 1u);

  const StreamStatistics s = stats_->Snapshot();
  ASSERT_EQ(s.inbound.size(), 1u);
  const InboundStreamStats& i = s.inbound[0];
  EXPECT_EQ(i.ssrc, kTheirs);
  EXPECT_EQ(i.packets, 4u);
  EXPECT_EQ(i.payloadBytes, 1200u);
  EXPECT_EQ(i.headerBytes, 48u);
  EXPECT_EQ(i.packetsLost, 1);
  EXPECT_EQ(i.jitter, Nanoseconds::zero());
  EXPECT_EQ(i.nacksSent, 1u);
  EXPECT_EQ(i.plisSent, 1u);
  EXPECT_EQ(i.firsSent, 0u);
  EXPECT_EQ(s.outbound[0].packets, 0u) << "incoming packets are not ours";
}

}  // namespace
}  // namespace tavrin::rtc::media

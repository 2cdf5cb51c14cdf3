#include "rtc/media/ProcessorChain.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "rtc/media/KeyframeRequestWatcher.h"
#include "rtc/media/NACKGenerator.h"
#include "rtc/media/NACKResponder.h"
#include "rtc/media/PeriodicPLIGenerator.h"
#include "rtc/media/ReceiverReporter.h"
#include "rtc/media/SenderReporter.h"
#include "rtc/media/StatisticsCollector.h"
#include "rtc/media/TWCCFeedbackGenerator.h"

namespace tavrin::rtc::media {
namespace {

using namespace std::chrono_literals;

// The chain as a peer connection drives it: track packets out, the viewer's
// RTCP datagram in, outputs in registration order.
TEST(ProcessorChain, TrackToChainToOutputs) {
  auto track = LocalSampleTrack::Create(testing::H264Codec(), "video", "screen", testing::Sequence({42, 100, 0}));
  ASSERT_TRUE(track.ok());
  ASSERT_FALSE((*track)->Bind(102));

  ProcessorChain chain;
  chain.Add(std::make_unique<NACKResponder>());
  chain.Add(std::make_unique<SenderReporter>("c", [] { return WallTime{1, 0, 0, "UTC"}; }));
  chain.Add(std::make_unique<KeyframeRequestWatcher>());
  chain.BindLocalStream({42, 102, testing::H264Codec()});

  const SteadyTime t0{};
  ASSERT_FALSE((*track)->WriteSample({testing::AccessUnit({3000}), 100ms}));
  for (const auto& p : (*track)->DrainPackets()) chain.OnOutgoingRTP(p, t0);
  EXPECT_FALSE(chain.PollOutput().has_value());
  EXPECT_EQ(chain.PollTimeout(), t0 + 1s);

  // PLI first in the datagram, NACK second: the NACK responder still comes
  // first because it was registered first. The sender report comes from a
  // later call, so it comes out after both.
  const rtp::Bytes datagram = rtcp::SerializeCompound(std::vector<rtcp::RTCPPacket>{
      rtcp::ReceiverReport{1, {}}, rtcp::PictureLossIndication{1, 42}, rtcp::GenericNACK{1, 42, {{101, 0}}}});
  auto parsed = rtcp::ParseCompound(datagram);
  ASSERT_TRUE(parsed.ok());
  chain.OnIncomingRTCP(*parsed, t0 + 10ms);
  chain.OnTimeout(t0 + 1s);

  auto out = chain.PollOutput();
  ASSERT_TRUE(out && std::holds_alternative<SendRTP>(*out));
  EXPECT_EQ(std::get<SendRTP>(*out).packet.sequenceNumber, 101);
  out = chain.PollOutput();
  ASSERT_TRUE(out && std::holds_alternative<KeyframeRequested>(*out));
  EXPECT_EQ(std::get<KeyframeRequested>(*out), (KeyframeRequested{42, KeyframeRequested::Cause::PictureLoss}));
  out = chain.PollOutput();
  ASSERT_TRUE(out && std::holds_alternative<SendRTCP>(*out));
  EXPECT_FALSE(chain.PollOutput().has_value());
}

// Every stage of a session's chain, with the transport-wide extension
// negotiated both ways: what we send (retransmissions included) carries no
// transport-wide sequence number, and transport-wide feedback is only ever
// about the viewer's packets.
TEST(ProcessorChain, NoTransportWideNumbersOnWhatWeSend) {
  constexpr uint8_t kTransportCC = 3;
  constexpr uint32_t kOurs = 42, kTheirs = 0x5EED;
  auto track = LocalSampleTrack::Create(testing::H264Codec(), "video", "screen", testing::Sequence({kOurs, 100, 0}));
  ASSERT_TRUE(track.ok());
  ASSERT_FALSE((*track)->Bind(102));

  ProcessorChain chain;
  chain.Add(std::make_unique<PeriodicPLIGenerator>(kOurs));
  chain.Add(std::make_unique<NACKResponder>());
  chain.Add(std::make_unique<NACKGenerator>(kOurs));
  chain.Add(std::make_unique<ReceiverReporter>(kOurs, "c"));
  chain.Add(std::make_unique<SenderReporter>("c", [] { return WallTime{1, 0, 0, "UTC"}; }));
  chain.Add(std::make_unique<StatisticsCollector>());
  chain.Add(std::make_unique<TWCCFeedbackGenerator>(kOurs));
  chain.Add(std::make_unique<KeyframeRequestWatcher>());
  chain.BindLocalStream({kOurs, 102, testing::H264Codec(), kTransportCC});

  std::vector<rtp::RTPPacket> sent;
  std::vector<rtcp::RTCPPacket> rtcpSent;
  const auto drain = [&] {
    while (auto out = chain.PollOutput()) {
      if (auto* rtp = std::get_if<SendRTP>(&*out)) sent.push_back(rtp->packet);
      if (auto* rtcp = std::get_if<SendRTCP>(&*out)) {
        auto parsed = rtcp::ParseCompound(rtcp->compound);
        ASSERT_TRUE(parsed.ok());
        rtcpSent.insert(rtcpSent.end(), parsed->begin(), parsed->end());
      }
    }
  };

  const SteadyTime t0{};
  std::vector<uint16_t> ours;
  for (int frame = 0; frame < 5; ++frame) {
    ASSERT_FALSE((*track)->WriteSample({testing::AccessUnit({3000}), 100ms}));
    for (const auto& p : (*track)->DrainPackets()) {
      chain.OnOutgoingRTP(p, t0 + 100ms * frame);
      sent.push_back(p);
      ours.push_back(p.sequenceNumber);
    }
    drain();
  }
  const rtcp::RTCPPacket nack[] = {rtcp::GenericNACK::FromSequenceNumbers(1, kOurs, ours)};
  chain.OnIncomingRTCP(nack, t0 + 500ms);
  drain();
  chain.OnTimeout(t0 + 2s);
  drain();

  EXPECT_EQ(sent.size(), 2 * ours.size()) << "every packet sent and sent again";
  for (const auto& p : sent) EXPECT_EQ(p.FindExtension(kTransportCC), nullptr) << "seq " << p.sequenceNumber;
  for (const auto& p : rtcpSent) EXPECT_FALSE(std::holds_alternative<rtcp::TransportLayerCC>(p));
  EXPECT_FALSE(rtcpSent.empty()) << "the sender report went out";

  // The viewer's packets, with the extension, are another matter.
  chain.BindRemoteStream({kTheirs, 103, testing::H264Codec(), kTransportCC}, t0 + 2s);
  rtp::RTPPacket incoming = testing::Incoming(kTheirs, 1);
  incoming.SetExtension(kTransportCC, {0, 7});
  chain.OnIncomingRTP(incoming, t0 + 2s);
  drain();
  chain.OnTimeout(t0 + 2100ms);
  drain();
  EXPECT_TRUE(std::holds_alternative<rtcp::TransportLayerCC>(rtcpSent.back()));
}

}  // namespace
}  // namespace tavrin::rtc::media

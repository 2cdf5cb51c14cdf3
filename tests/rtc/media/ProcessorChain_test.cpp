#include "rtc/media/ProcessorChain.h"

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "rtc/media/KeyframeRequestWatcher.h"
#include "rtc/media/NACKResponder.h"
#include "rtc/media/SenderReporter.h"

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

}  // namespace
}  // namespace tavrin::rtc::media

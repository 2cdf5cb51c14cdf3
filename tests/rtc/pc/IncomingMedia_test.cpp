// A viewer that sends video of its own: the answer takes it, the stream is
// bound when its first packet arrives, and the processor chain answers it
// on the wire (PLI at once, NACK for a gap, transport-wide feedback,
// receiver reports) and counts it in GetStats, while our own packets stay
// free of transport-wide sequence numbers. Timing and contents of each stage
// are tested with an injected clock in tests/rtc/media; this is the wiring.
//
// Every wait is on a condition with a generous bound; nothing sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/Signal.h"
#include "rtc/api/DefaultProcessors.h"
#include "rtc/pc/PeerConnection.h"
#include "rtc/rtcp/NTPTime.h"
#include "tests/rtc/pc/LoopbackOfferer.h"
#include "tests/rtc/pc/TestAPI.h"

namespace tavrin::rtc {
namespace {

using namespace std::chrono_literals;
using sdp::SDPType;
using testing::LoopbackOfferer;

constexpr auto kBound = 60s;
SteadyTime within(Nanoseconds d) { return SteadyClock::now() + d; }

// The session build: the periodic PLI generator, then the default set.
std::unique_ptr<API> sessionAPI() {
  return testing::TestAPI(testing::LoopbackSettings(), [](ProcessorRegistry& p) { p.AddPeriodicPLIGenerator(); });
}

// The compounds the offerer received holding a packet of type T.
template <class T>
std::vector<T> received(const LoopbackOfferer::Observed& o) {
  std::vector<T> out;
  for (const auto& compound : o.rtcp) {
    for (const auto& packet : compound) {
      if (const auto* p = std::get_if<T>(&packet)) out.push_back(*p);
    }
  }
  return out;
}

rtp::RTPPacket cameraPacket(uint16_t seq, uint16_t transportSeq) {
  rtp::RTPPacket p;
  p.payloadType = LoopbackOfferer::kPayloadType;
  p.ssrc = LoopbackOfferer::kSSRC;
  p.sequenceNumber = seq;
  p.timestamp = 3000u * seq;
  p.SetExtension(LoopbackOfferer::kTransportCCExtension,
                 {static_cast<uint8_t>(transportSeq >> 8), static_cast<uint8_t>(transportSeq)});
  p.payload = {0x41, 1, 2, 3};
  return p;
}

TEST(IncomingMedia, FeedbackAndStatisticsForWhatTheViewerSends) {
  auto api = sessionAPI();
  LoopbackOfferer::Options offererOptions;
  offererOptions.sendVideo = true;
  Result<std::unique_ptr<LoopbackOfferer>> created = LoopbackOfferer::Create(offererOptions);
  ASSERT_TRUE(created) << created.error().Message();
  LoopbackOfferer& offerer = **created;

  PeerConnectionOptions options;
  auto rng = std::make_shared<std::mt19937_64>(3);
  options.random = [rng] { return (*rng)(); };
  Result<std::unique_ptr<PeerConnection>> made = PeerConnection::Create(*api, {}, options);
  ASSERT_TRUE(made) << made.error().Message();
  std::unique_ptr<PeerConnection> pc = std::move(made.value());
  struct Closer {
    PeerConnection& pc;
    ~Closer() { pc.Close(); }
  } closer{*pc};

  auto trackRng = std::make_shared<std::mt19937>(5);
  Result<std::shared_ptr<media::LocalSampleTrack>> track = media::LocalSampleTrack::Create(
      {"video/H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f", {}}, "video", "screen",
      [trackRng] { return static_cast<uint32_t>((*trackRng)()); });
  ASSERT_TRUE(track);
  ASSERT_TRUE(pc->AddTrack(*track));
  auto connected = std::make_shared<OneShot>();
  pc->OnConnectionStateChange([connected](PeerConnectionState s) {
    if (s == PeerConnectionState::Connected) connected->Fire();
  });
  pc->OnICECandidate([&offerer](std::optional<ice::Candidate> c) {
    if (c) offerer.AddRemoteCandidate(*c);
  });

  ASSERT_FALSE(pc->SetRemoteDescription({SDPType::Offer, offerer.OfferSDP()}));
  ASSERT_FALSE(pc->AddICECandidate(offerer.Candidate()));
  Result<sdp::RTCSessionDescription> answer = pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  for (const std::string want : {"a=sendrecv\r\n", "a=rtcp-fb:102 transport-cc\r\n",
                                 "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}) {
    EXPECT_NE(answer->SDP.find(want), std::string::npos) << want << " in\n" << answer->SDP;
  }
  ASSERT_FALSE(pc->SetLocalDescription(*answer));
  ASSERT_FALSE(offerer.SetAnswer(answer->SDP));
  ASSERT_TRUE(connected->WaitUntil(within(kBound))) << "never connected";
  ASSERT_TRUE(offerer.WaitFor([](const auto& o) { return o.dtlsState == dtls::DTLSState::Connected; }, within(kBound)));

  // Stats before any media: our stream is known, nothing has come in.
  Result<media::StreamStatistics> stats = pc->GetStats();
  ASSERT_TRUE(stats) << stats.error().Message();
  EXPECT_TRUE(stats->inbound.empty());
  ASSERT_EQ(stats->outbound.size(), 1u);
  EXPECT_EQ(stats->outbound[0].ssrc, (*track)->SSRC());

  // The camera: ten packets, the fourth lost on the way.
  for (uint16_t i = 0; i < 10; ++i) {
    if (i == 3) continue;
    ASSERT_FALSE(offerer.SendRTP(cameraPacket(static_cast<uint16_t>(100 + i), i)));
  }
  const uint32_t camera = LoopbackOfferer::kSSRC;
  ASSERT_TRUE(offerer.WaitFor(
      [&](const auto& o) {
        const auto nacks = received<rtcp::GenericNACK>(o);
        return !received<rtcp::PictureLossIndication>(o).empty() && !received<rtcp::TransportLayerCC>(o).empty() &&
               std::any_of(nacks.begin(), nacks.end(), [](const auto& n) {
                 return n.LostSequenceNumbers() == std::vector<uint16_t>{103};
               });
      },
      within(kBound)))
      << "no PLI, NACK or transport-wide feedback";
  LoopbackOfferer::Observed seen = offerer.Snapshot();
  const auto pli = received<rtcp::PictureLossIndication>(seen).front();
  EXPECT_EQ(pli.mediaSSRC, camera);
  EXPECT_EQ(received<rtcp::GenericNACK>(seen).front().mediaSSRC, camera);
  EXPECT_EQ(pli.senderSSRC, received<rtcp::GenericNACK>(seen).front().senderSSRC) << "one RTCP sender";
  const rtcp::TransportLayerCC cc = received<rtcp::TransportLayerCC>(seen).front();
  EXPECT_EQ(cc.baseSequenceNumber, 0);
  Result<std::vector<rtcp::TWCCPacketStatus>> statuses = cc.Statuses();
  ASSERT_TRUE(statuses);
  ASSERT_GE(statuses->size(), 3u);
  EXPECT_TRUE((*statuses)[0].received);

  // A receiver report on the camera about a second after its first packet.
  ASSERT_TRUE(offerer.WaitFor(
      [&](const auto& o) {
        const auto rrs = received<rtcp::ReceiverReport>(o);
        return std::any_of(rrs.begin(), rrs.end(), [&](const auto& rr) {
          return rr.reports.size() == 1 && rr.reports[0].ssrc == camera && rr.reports[0].totalLost == 1;
        });
      },
      within(kBound)))
      << "no receiver report";
  EXPECT_EQ(received<rtcp::ReceiverReport>(offerer.Snapshot()).front().reports[0].extendedHighestSequenceNumber, 109u);

  // Our own video carries no transport-wide sequence numbers, though the
  // extension was negotiated; its sender report lets the viewer report an
  // RTT back to us.
  rtp::Bytes au = {0, 0, 0, 1, 0x65};
  au.insert(au.end(), 2000, 0x5a);
  ASSERT_FALSE((*track)->WriteSample({au, 66ms}));
  ASSERT_TRUE(offerer.WaitFor([](const auto& o) { return !o.rtp.empty() && !received<rtcp::SenderReport>(o).empty(); },
                              within(kBound)));
  seen = offerer.Snapshot();
  for (const auto& p : seen.rtp) EXPECT_EQ(p.FindExtension(LoopbackOfferer::kTransportCCExtension), nullptr);
  const rtcp::SenderReport sr = received<rtcp::SenderReport>(seen).front();
  rtcp::ReceptionReport block{sr.ssrc, 0, 0, 0, 0, rtcp::NTPMiddle32(sr.ntpTime), 0};
  ASSERT_FALSE(offerer.SendRTCP({rtcp::ReceiverReport{camera, {block}}}));

  // GetStats: both directions. The report reaches the chain on the socket
  // thread; poll until it has.
  std::optional<media::StreamStatistics> last;
  const SteadyTime deadline = within(kBound);
  while (SteadyClock::now() < deadline) {
    stats = pc->GetStats();
    ASSERT_TRUE(stats);
    last = *stats;
    if (!last->outbound.empty() && last->outbound[0].remote && last->outbound[0].remote->roundTripTime) break;
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(last->inbound.size(), 1u);
  const media::InboundStreamStats& in = last->inbound[0];
  EXPECT_EQ(in.ssrc, camera);
  EXPECT_EQ(in.mimeType, "video/H264");
  EXPECT_EQ(in.packets, 9u);
  EXPECT_EQ(in.payloadBytes, 36u);
  EXPECT_EQ(in.packetsLost, 1);
  EXPECT_GE(in.nacksSent, 1u);
  EXPECT_GE(in.plisSent, 1u);
  ASSERT_EQ(last->outbound.size(), 1u);
  const media::OutboundStreamStats& out = last->outbound[0];
  EXPECT_GE(out.packets, 2u);
  ASSERT_TRUE(out.remote);
  ASSERT_TRUE(out.remote->roundTripTime) << "no RTT from the viewer's report";
  EXPECT_LT(*out.remote->roundTripTime, kBound);

  ASSERT_FALSE(pc->Close());
  EXPECT_FALSE(pc->GetStats()) << "closed";
}

}  // namespace
}  // namespace tavrin::rtc

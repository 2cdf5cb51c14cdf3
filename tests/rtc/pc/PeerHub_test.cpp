// The peer connection's hub driven through memory against an offerer of our
// own (HubHarness.h): negotiation in both DTLS roles, connection, media out
// and back, feedback, the processor chain, gathering and close, all in
// simulated time.
#include "rtc/pc/PeerHub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "rtc/rtcp/GenericNACK.h"
#include "rtc/rtcp/PictureLossIndication.h"
#include "rtc/rtcp/SenderReport.h"
#include "tests/rtc/pc/HubHarness.h"
#include "tests/rtc/pc/TestSamples.h"

namespace tavrin::rtc::testing {
namespace {

uint16_t sequenceOf(const std::vector<uint8_t>& srtp) { return static_cast<uint16_t>(srtp[2] << 8 | srtp[3]); }

// The whole session in each DTLS role: the offer's a=setup decides ours.
TEST(PeerHub, ConnectsStreamsAndClosesInEitherDTLSRole) {
  struct Case {
    bool offerActive;
    const char* answerSetup;
  };
  for (const Case c : {Case{false, "a=setup:active\r\n"}, Case{true, "a=setup:passive\r\n"}}) {
    SCOPED_TRACE(c.answerSetup);
    HubHarnessOptions options;
    options.seed = 3;
    options.offerSetupActive = c.offerActive;
    HubHarness h(options);
    const auto track = NewTrack();
    Result<std::shared_ptr<RTPSender>> sender = h.hub->AddTrack(track);
    ASSERT_TRUE(sender);
    const std::string answer = h.Negotiate();
    EXPECT_NE(answer.find(c.answerSetup), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=rtpmap:102 H264/90000\r\n"), std::string::npos) << answer;

    ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s)) << "never connected";
    EXPECT_LT(h.now - h.start, 3s) << "ICE and DTLS took long in memory";
    EXPECT_EQ(h.States().front(), PeerConnectionState::Connecting);
    EXPECT_EQ(h.hub->State(), PeerConnectionState::Connected);
    const auto iceStates = h.EventsOf<pc::ICEStateChanged>();
    ASSERT_FALSE(iceStates.empty());
    EXPECT_EQ(iceStates.front().second.state, ice::ConnectionState::Checking);
    const auto candidates = h.EventsOf<pc::LocalCandidate>();
    ASSERT_EQ(candidates.size(), 2u);  // our one host address, then the end
    EXPECT_EQ(candidates[0].second.candidate->SocketAddress(), h.answererAddress);
    EXPECT_FALSE(candidates[1].second.candidate);

    // Five samples; the second packet to arrive is lost on the way.
    h.offerer->LoseRTPAt(1);
    const uint32_t firstTimestamp = track->NextTimestamp();
    ASSERT_FALSE(track->WriteSample({Keyframe(), Nanoseconds(66'666'666)}));
    for (uint8_t i = 1; i < 5; ++i) ASSERT_FALSE(track->WriteSample({DeltaFrame(i), Nanoseconds(66'666'666)}));
    EXPECT_TRUE(h.wakeRequested->load()) << "the track did not wake the driver";
    h.Tick();
    const OffererCore::Observed& seen = h.offerer->observed();
    ASSERT_TRUE(seen.lost);
    EXPECT_EQ(seen.unprotectFailures, 0u);
    const auto markers = std::count_if(seen.rtp.begin(), seen.rtp.end(), [](const auto& p) { return p.marker; });
    EXPECT_EQ(markers, 5);
    for (const rtp::RTPPacket& p : seen.rtp) {
      EXPECT_EQ(p.payloadType, OffererCore::kPayloadType);
      EXPECT_EQ(p.ssrc, track->SSRC());
    }
    EXPECT_EQ(seen.rtp.front().timestamp, firstTimestamp);

    // The lost packet, NACKed, comes back byte for byte.
    const std::vector<uint8_t> lost = *seen.lost;
    const std::vector<uint16_t> lostSeq = {sequenceOf(lost)};
    ASSERT_FALSE(h.offerer->SendRTCP(
        {rtcp::GenericNACK::FromSequenceNumbers(OffererCore::kSSRC, track->SSRC(), lostSeq)}, h.now));
    h.Flush();
    ASSERT_FALSE(seen.srtp.empty());
    EXPECT_EQ(seen.srtp.back(), lost);

    // A picture-loss indication becomes the sender's key-frame request.
    ASSERT_FALSE(h.offerer->SendRTCP({rtcp::PictureLossIndication{OffererCore::kSSRC, track->SSRC()}}, h.now));
    h.Flush();
    const auto requests = h.EventsOf<pc::KeyframeRequest>();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second.sender, *sender);

    // A sender report one second after the first packet, on our wall clock.
    const size_t compoundsBefore = seen.rtcp.size();
    h.RunFor(1100ms);
    bool sawReport = false;
    for (size_t i = compoundsBefore; i < seen.rtcp.size(); ++i) {
      for (const auto& packet : seen.rtcp[i]) {
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
          sawReport = true;
          EXPECT_EQ(sr->ssrc, track->SSRC());
          // NTP seconds of our fake wall clock (RFC 5905 era 0).
          EXPECT_EQ(sr->ntpTime >> 32, static_cast<uint64_t>(h.wall.unixSeconds + 2'208'988'800LL) & 0xFFFFFFFF);
        }
      }
    }
    EXPECT_TRUE(sawReport);

    h.hub->Close(h.now);
    h.Flush();
    EXPECT_EQ(h.States().back(), PeerConnectionState::Closed);
    EXPECT_EQ(h.offerer->observed().dtlsState, dtls::DTLSState::Closed);
    EXPECT_EQ(h.hub->PollTimeout(), SteadyTime::max());
    // The sender's reader gets what was queued (the NACK and the PLI), then
    // the end instead of blocking.
    std::vector<uint8_t> buf(1500);
    size_t compounds = 0;
    while ((*sender)->ReadRTCP(buf) && compounds < 100) ++compounds;
    EXPECT_EQ(compounds, 2u);
  }
}

// A stage the tests register to see what the chain is given.
// Nothing passes between the two but through a TURN server: the hub
// allocates, the offerer reaches our relay candidate, and DTLS, SRTP and
// RTCP all travel wrapped and come out whole.
TEST(PeerHub, ConnectsAndStreamsThroughATURNRelay) {
  HubHarnessOptions options;
  options.seed = 11;
  options.pendingResolutions = 1;
  HubHarness h(options);
  ice::harness::FakeTURNServer turn;
  turn.address = net::SocketAddress::Parse("198.51.100.10:3478").value();
  turn.relayed = net::SocketAddress::Parse("198.51.100.10:50000").value();
  h.turn = &turn;
  h.drop = [](const ice::Transmit&, bool) { return true; };
  h.hub->HandleResolution(std::vector<net::SocketAddress>{turn.address}, h.now,
                          ice::TURNServer{{}, turn.username, turn.password});
  const auto track = NewTrack();
  Result<std::shared_ptr<RTPSender>> sender = h.hub->AddTrack(track);
  ASSERT_TRUE(sender);
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s)) << "never connected through the relay";
  EXPECT_TRUE(turn.allocated);
  ASSERT_EQ(turn.channels.size(), 1u);
  EXPECT_EQ(turn.channels.begin()->second, h.offererAddress);

  const auto candidates = h.EventsOf<pc::LocalCandidate>();
  ASSERT_EQ(candidates.size(), 3u);  // host, relay, end
  EXPECT_EQ(candidates[1].second.candidate->type, ice::CandidateType::Relay);

  const size_t channelData = turn.channelData;
  ASSERT_FALSE(track->WriteSample({Keyframe(), Nanoseconds(66'666'666)}));
  h.Tick();
  const OffererCore::Observed& seen = h.offerer->observed();
  ASSERT_FALSE(seen.rtp.empty());
  EXPECT_EQ(seen.unprotectFailures, 0u);
  EXPECT_EQ(seen.rtp.back().ssrc, track->SSRC());
  EXPECT_GT(turn.channelData, static_cast<int>(channelData));
  // And back: a PLI from the offerer reaches the sender.
  ASSERT_FALSE(h.offerer->SendRTCP({rtcp::PictureLossIndication{OffererCore::kSSRC, track->SSRC()}}, h.now));
  h.Flush();
  EXPECT_EQ(h.EventsOf<pc::KeyframeRequest>().size(), 1u);

  // Closing releases the allocation.
  h.hub->Close(h.now);
  h.Flush();
  EXPECT_FALSE(turn.allocated);
}

struct Recording {
  std::vector<media::StreamInfo> remoteStreams;
  std::vector<rtp::RTPPacket> incoming;
};
class RecordingStage : public media::Processor {
 public:
  explicit RecordingStage(std::shared_ptr<Recording> r) : r_(std::move(r)) {}
  void BindRemoteStream(const media::StreamInfo& s, SteadyTime) override { r_->remoteStreams.push_back(s); }
  void OnIncomingRTP(const rtp::RTPPacket& p, SteadyTime) override { r_->incoming.push_back(p); }

 private:
  std::shared_ptr<Recording> r_;
};

// What the viewer sends reaches the chain: a stream is bound on its first
// packet of a negotiated payload type, with the transport-wide extension's
// id, and packets of any other type stay out.
TEST(PeerHub, IncomingMediaIsBoundToTheChain) {
  auto record = std::make_shared<Recording>();
  HubHarnessOptions options;
  options.offerSendVideo = true;
  options.processors = [record](ProcessorRegistry& r) {
    r.Add({ProcessorKind::Statistics, 0, Nanoseconds{0},
           [record](const ProcessorFactory&, const media::ProcessorContext&) -> std::unique_ptr<media::Processor> {
             return std::make_unique<RecordingStage>(record);
           }});
  };
  HubHarness h(options);
  ASSERT_TRUE(h.hub->AddTrack(NewTrack()));
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s));

  struct Sent {
    uint32_t ssrc;
    uint8_t payloadType;
  };
  for (const Sent s : {Sent{0xABCD0001, 102}, Sent{0xABCD0001, 102}, Sent{0xABCD0002, 99}}) {
    rtp::RTPPacket p;
    p.payloadType = s.payloadType;
    p.ssrc = s.ssrc;
    p.sequenceNumber = static_cast<uint16_t>(record->incoming.size() + 1);
    p.payload = {1, 2, 3};
    ASSERT_FALSE(h.offerer->SendRTP(p));
    h.Flush();
  }
  ASSERT_EQ(record->remoteStreams.size(), 1u);
  EXPECT_EQ(record->remoteStreams[0].ssrc, 0xABCD0001u);
  EXPECT_EQ(record->remoteStreams[0].payloadType, 102);
  EXPECT_EQ(record->remoteStreams[0].codec.MimeType, "video/H264");
  EXPECT_TRUE(record->remoteStreams[0].codec.HasFeedback("nack", "pli"));
  EXPECT_EQ(record->remoteStreams[0].transportCCExtensionID, OffererCore::kTransportCCExtension);
  ASSERT_EQ(record->incoming.size(), 2u);
  EXPECT_EQ(record->incoming[1].sequenceNumber, 2);
}

// The feedback a viewer that sends video gets, on the hub's own clock (the
// session build: periodic PLIs on top of the default set): a PLI when its
// stream is bound and every 3 s after, NACKs for a lost packet every 100 ms
// until the retry horizon (10 attempts), one transport-wide report 100 ms
// after the packets, a receiver report every second.
TEST(PeerHub, FeedbackOnTheViewersVideoOnTime) {
  HubHarnessOptions options;
  options.offerSendVideo = true;
  options.processors = [](ProcessorRegistry& r) { r.AddPeriodicPLIGenerator(); };
  HubHarness h(options);
  ASSERT_TRUE(h.hub->AddTrack(NewTrack()));
  h.Negotiate();
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s));

  const SteadyTime bound = h.now;
  for (uint16_t seq : {1, 2, 4, 5}) {
    rtp::RTPPacket p;
    p.payloadType = OffererCore::kPayloadType;
    p.ssrc = OffererCore::kSSRC;
    p.sequenceNumber = seq;
    p.timestamp = 3000u * seq;
    p.SetExtension(OffererCore::kTransportCCExtension, {0, static_cast<uint8_t>(seq)});
    p.payload = {1, 2, 3};
    ASSERT_FALSE(h.offerer->SendRTP(p));
  }
  h.Flush();

  // When each kind of feedback arrived, in ms after the bind.
  std::map<std::string, std::vector<int64_t>> arrivals;
  size_t seen = 0;
  const auto collect = [&] {
    const auto& rtcp = h.offerer->observed().rtcp;
    for (; seen < rtcp.size(); ++seen) {
      const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.now - bound).count();
      for (const auto& packet : rtcp[seen]) {
        if (const auto* pli = std::get_if<rtcp::PictureLossIndication>(&packet)) {
          EXPECT_EQ(pli->mediaSSRC, OffererCore::kSSRC);
          arrivals["pli"].push_back(ms);
        } else if (const auto* nack = std::get_if<rtcp::GenericNACK>(&packet)) {
          EXPECT_EQ(nack->LostSequenceNumbers(), std::vector<uint16_t>{3});
          arrivals["nack"].push_back(ms);
        } else if (std::holds_alternative<rtcp::TransportLayerCC>(packet)) {
          arrivals["twcc"].push_back(ms);
        } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
          if (rr->reports.size() == 1 && rr->reports[0].ssrc == OffererCore::kSSRC) arrivals["rr"].push_back(ms);
        }
      }
    }
  };
  collect();
  while (h.now < bound + 6500ms) {
    h.Tick();
    collect();
  }
  using Times = std::vector<int64_t>;
  EXPECT_EQ(arrivals["pli"], (Times{0, 3000, 6000}));
  EXPECT_EQ(arrivals["nack"], (Times{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
  EXPECT_EQ(arrivals["twcc"], (Times{100}));
  EXPECT_EQ(arrivals["rr"], (Times{1000, 2000, 3000, 4000, 5000, 6000}));
}

// Adds the track (bounded as a session bounds it when the estimate is to
// run), negotiates and connects; the answer's text into *answer if asked.
void ConnectWithTrack(HubHarness& h, const std::shared_ptr<media::LocalSampleTrack>& track, bool bounded,
                      std::shared_ptr<RTPSender>& sender, std::string* answer = nullptr) {
  Result<std::shared_ptr<RTPSender>> added = h.hub->AddTrack(track);
  ASSERT_TRUE(added);
  sender = *added;
  if (bounded) sender->SetBitrateBounds(150'000, 2'000'000);
  const std::string negotiated = h.Negotiate();
  if (answer != nullptr) *answer = negotiated;
  ASSERT_TRUE(h.RunUntil([&] { return h.Connected(); }, 10s));
}

// A key frame and frames-1 delta frames at 15 frames/s, the offerer losing
// the second packet; one tick later.
void WriteFramesLosingTheSecondPacket(HubHarness& h, media::LocalSampleTrack& track, uint8_t frames) {
  h.offerer->LoseRTPAt(1);
  ASSERT_FALSE(track.WriteSample({Keyframe(), Nanoseconds(66'666'666)}));
  for (uint8_t i = 1; i < frames; ++i) ASSERT_FALSE(track.WriteSample({DeltaFrame(i), Nanoseconds(66'666'666)}));
  h.Tick();
}

// Our video is numbered for the viewer's transport-wide reports once the
// sender has bounds and the extension is negotiated: one number per sending,
// a retransmission included, and the reports move the sender's target.
// Without bounds the video goes out as before, unnumbered.
TEST(PeerHub, SendSideEstimationFromTheViewersFeedback) {
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded ? "bounded" : "no bounds");
    HubHarnessOptions options;
    options.offerSendVideo = true;  // the offer that carries the extension
    HubHarness h(options);
    const auto track = NewTrack();
    std::shared_ptr<RTPSender> sender;
    ASSERT_NO_FATAL_FAILURE(ConnectWithTrack(h, track, bounded, sender));
    EXPECT_EQ(sender->TargetBitrate(), bounded ? std::optional<int64_t>(2'000'000) : std::nullopt);
    EXPECT_EQ(sender->PathLimitedBitrate(), std::nullopt) << "at the ceiling the path limits nothing";

    ASSERT_NO_FATAL_FAILURE(WriteFramesLosingTheSecondPacket(h, *track, 30));
    const OffererCore::Observed& seen = h.offerer->observed();
    ASSERT_TRUE(seen.lost);
    std::vector<uint16_t> numbers;
    for (const rtp::RTPPacket& p : seen.rtp) {
      const rtp::RTPHeaderExtension* ext = p.FindExtension(OffererCore::kTransportCCExtension);
      if (!bounded) {
        EXPECT_EQ(ext, nullptr);
        continue;
      }
      ASSERT_NE(ext, nullptr);
      ASSERT_EQ(ext->data.size(), 2u);
      numbers.push_back(static_cast<uint16_t>(ext->data[0] << 8 | ext->data[1]));
    }
    if (!bounded) continue;
    // Every number once, in sending order; the lost packet had number 1.
    std::vector<uint16_t> expected{0};
    for (uint16_t n = 2; n <= seen.rtp.size(); ++n) expected.push_back(n);
    EXPECT_EQ(numbers, expected);

    const std::vector<uint16_t> lostSeq = {sequenceOf(*seen.lost)};
    ASSERT_FALSE(h.offerer->SendRTCP(
        {rtcp::GenericNACK::FromSequenceNumbers(OffererCore::kSSRC, track->SSRC(), lostSeq)}, h.now));
    h.Flush();
    const rtp::RTPHeaderExtension* resent = seen.rtp.back().FindExtension(OffererCore::kTransportCCExtension);
    ASSERT_EQ(seen.rtp.back().sequenceNumber, lostSeq[0]);
    ASSERT_NE(resent, nullptr);
    EXPECT_EQ(resent->data, (rtp::Bytes{0, static_cast<uint8_t>(expected.size() + 1)})) << "a number of its own";

    // The viewer reports every packet lost: the target falls.
    h.RunFor(300ms);
    const std::vector<rtcp::TWCCPacketStatus> allLost(expected.size() + 2, {false, 0});
    ASSERT_FALSE(h.offerer->SendRTCP(
        {rtcp::TransportLayerCC::Build(OffererCore::kSSRC, track->SSRC(), 0, 0, 0, allLost)}, h.now));
    h.Flush();
    ASSERT_TRUE(sender->TargetBitrate());
    EXPECT_LT(*sender->TargetBitrate(), 2'000'000);
    EXPECT_GE(*sender->TargetBitrate(), 150'000);
    EXPECT_EQ(sender->PathLimitedBitrate(), sender->TargetBitrate());
  }
}

// A viewer that offers playout delay is asked, in every packet of our video
// (a retransmission included, and beside the transport-wide numbers), to
// show frames at once: least and most delay 0. Without the offer, or under
// an id only the two-byte form could carry, the packets go out as before.
TEST(PeerHub, VideoAsksForNoPlayoutDelayWhenNegotiated) {
  struct Case {
    const char* name;
    std::optional<uint8_t> offeredID;
    bool transportWide;  // the viewer also negotiates transport-wide numbers, and the sender has bounds
    bool stamped;
  };
  const Case cases[] = {
      {"not offered", std::nullopt, false, false},
      {"offered", 5, false, true},
      {"offered beside transport-wide numbers", 14, true, true},
      {"offered under a two-byte id", 15, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubHarnessOptions options;
    options.offerSendVideo = c.transportWide;
    options.offerPlayoutDelay = c.offeredID;
    HubHarness h(options);
    const auto track = NewTrack();
    std::shared_ptr<RTPSender> sender;
    std::string answer;
    ASSERT_NO_FATAL_FAILURE(ConnectWithTrack(h, track, c.transportWide, sender, &answer));
    const std::string line = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
    EXPECT_EQ(answer.find(line) != std::string::npos, c.offeredID.has_value()) << answer;

    ASSERT_NO_FATAL_FAILURE(WriteFramesLosingTheSecondPacket(h, *track, 5));
    const OffererCore::Observed& seen = h.offerer->observed();
    ASSERT_TRUE(seen.lost);
    const size_t firstSent = seen.rtp.size();
    const std::vector<uint16_t> lostSeq = {sequenceOf(*seen.lost)};
    ASSERT_FALSE(h.offerer->SendRTCP(
        {rtcp::GenericNACK::FromSequenceNumbers(OffererCore::kSSRC, track->SSRC(), lostSeq)}, h.now));
    h.Flush();
    ASSERT_EQ(seen.rtp.size(), firstSent + 1) << "the lost packet was not resent";
    EXPECT_EQ(seen.rtp.back().sequenceNumber, lostSeq[0]);

    for (const rtp::RTPPacket& p : seen.rtp) {
      SCOPED_TRACE(p.sequenceNumber);
      EXPECT_FALSE(p.twoByteExtensions);
      EXPECT_EQ(p.FindExtension(OffererCore::kTransportCCExtension) != nullptr, c.transportWide);
      if (!c.stamped) {
        EXPECT_EQ(p.extensions.size(), c.transportWide ? 1u : 0u);
        continue;
      }
      const rtp::RTPHeaderExtension* delay = p.FindExtension(*c.offeredID);
      ASSERT_NE(delay, nullptr);
      EXPECT_EQ(delay->data, (rtp::Bytes{0x00, 0x00, 0x00}));
    }
  }
}

// A big key frame into a viewer that gives transport-wide feedback leaves
// spread over time (its burst would overflow a thin link's queue); without
// feedback, nothing paces it and it leaves at once, as before.
TEST(PeerHub, BigFramesArePacedOnlyWhereTheEstimateRuns) {
  struct Case {
    const char* name;
    bool transportWide;
    Nanoseconds minSpread, maxSpread;
  };
  // 60 kB at the start rate of 2 Mbit/s, paced at 5 Mbit/s beyond a 25 kB
  // burst: about 56 ms.
  const Case cases[] = {
      {"feedback negotiated", true, 40ms, 120ms},
      {"no feedback", false, 0ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubHarnessOptions options;
    options.offerSendVideo = c.transportWide;
    HubHarness h(options);
    const auto track = NewTrack();
    std::shared_ptr<RTPSender> sender;
    ASSERT_NO_FATAL_FAILURE(ConnectWithTrack(h, track, c.transportWide, sender));

    rtp::Bytes big = Keyframe();
    big.insert(big.end(), 57'000, 0x5a);
    ASSERT_FALSE(track->WriteSample({big, Nanoseconds(66'666'666)}));
    const OffererCore::Observed& seen = h.offerer->observed();
    const size_t before = seen.rtp.size();
    const SteadyTime start = h.now;
    std::optional<SteadyTime> first, last;
    h.RunUntil([&] {
      if (seen.rtp.size() > before && !first) first = h.now;
      if (!seen.rtp.empty() && seen.rtp.back().marker && seen.rtp.size() > before) {
        last = h.now;
        return true;
      }
      return false;
    }, 2s);
    ASSERT_TRUE(first && last) << "the frame did not arrive";
    EXPECT_LE(*first - start, 10ms) << "the start of the frame waited";
    EXPECT_GE(*last - *first, c.minSpread);
    EXPECT_LE(*last - *first, c.maxSpread);
  }
}

// The chain holds one stage per registered entry, plus the key-frame
// request watcher every sender needs.
TEST(PeerHub, BuildsTheChainFromTheRegistry) {
  HubHarness h{HubHarnessOptions()};
  for (const ProcessorFactory& f : h.api->Processors().Factories()) EXPECT_TRUE(f.Build) << f.Name();
  const size_t registered = h.api->Processors().Factories().size();
  EXPECT_EQ(registered, 6u);  // the default set
  EXPECT_EQ(h.hub->Media().ChainSize(), 0u);  // built when the answer is set
  h.Negotiate();
  EXPECT_EQ(h.hub->Media().ChainSize(), registered + 1);
}

// Gathering waits for the STUN names the driver is resolving, but not past
// the deadline (2 s after creation).
TEST(PeerHub, GatheringWaitsForNameResolutionUntilTheDeadline) {
  struct Case {
    const char* name;
    std::optional<Nanoseconds> resolvedAfter;
    Nanoseconds wantFirstCandidate;
  };
  const Case cases[] = {
      {"answered", 500ms, 500ms},
      {"never answered", std::nullopt, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubHarnessOptions options;
    options.pendingResolutions = 1;
    HubHarness h(options);
    h.Negotiate();
    EXPECT_TRUE(h.EventsOf<pc::LocalCandidate>().empty());
    const auto firstCandidate = [&] { return !h.EventsOf<pc::LocalCandidate>().empty(); };
    if (c.resolvedAfter) {
      h.RunFor(*c.resolvedAfter - 10ms);
      EXPECT_FALSE(firstCandidate());
      h.now += 10ms;
      h.hub->HandleResolution(Error::New("resolve \"stun.invalid\": no addresses"), h.now);
      h.Flush();
    }
    ASSERT_TRUE(h.RunUntil(firstCandidate, 5s));
    EXPECT_EQ(h.EventsOf<pc::LocalCandidate>().front().first - h.start, c.wantFirstCandidate);
  }
}

}  // namespace
}  // namespace tavrin::rtc::testing

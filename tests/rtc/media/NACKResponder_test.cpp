#include "rtc/media/NACKResponder.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "TestSupport.h"
#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::media {
namespace {

constexpr uint32_t kSSRC = 0x5EED5EED;
const SteadyTime kT0{};

rtp::RTPPacket packet(uint32_t ssrc, uint16_t seq) {
  rtp::RTPPacket p;
  p.payloadType = 96;
  p.ssrc = ssrc;
  p.sequenceNumber = seq;
  p.timestamp = seq * 10u;
  p.marker = seq % 3 == 0;
  p.payload = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0x42};
  return p;
}

std::vector<rtp::RTPPacket> retransmissions(Processor& p) {
  std::vector<rtp::RTPPacket> out;
  while (auto o = p.PollOutput()) {
    EXPECT_TRUE(std::holds_alternative<SendRTP>(*o));
    if (auto* s = std::get_if<SendRTP>(&*o)) out.push_back(s->packet);
  }
  return out;
}

std::vector<uint16_t> sequenceNumbers(const std::vector<rtp::RTPPacket>& packets) {
  std::vector<uint16_t> out;
  for (const auto& p : packets) out.push_back(p.sequenceNumber);
  return out;
}

void nack(Processor& p, uint32_t mediaSSRC, std::vector<uint16_t> lost, SteadyTime now = kT0) {
  const std::vector<rtcp::RTCPPacket> compound = {rtcp::ReceiverReport{1, {}},
                                                  rtcp::GenericNACK::FromSequenceNumbers(1, mediaSSRC, lost)};
  p.OnIncomingRTCP(compound, now);
}

class NACKResponderTest : public ::testing::Test {
 protected:
  // Sends `count` packets starting at `first`, wrapping past 65535.
  void send(uint16_t first, int count, uint32_t ssrc = kSSRC) {
    for (int i = 0; i < count; ++i) responder_.OnOutgoingRTP(packet(ssrc, static_cast<uint16_t>(first + i)), kT0);
  }
  NACKResponder responder_;
};

TEST_F(NACKResponderTest, AnswersFromTheLast1024PacketsAcrossTheWrap) {
  responder_.BindLocalStream({kSSRC, 96, testing::H264Codec()});
  const uint16_t first = 63036;
  send(first, 3000);  // newest is (63036 + 2999) mod 65536 = 499: the history spans the wrap
  const uint16_t newest = static_cast<uint16_t>(first + 2999);
  const struct {
    int age;  // packets before the newest
    bool answered;
  } cases[] = {{0, true},    {1, true},     {1023, true}, {1024, false},
               {1500, false}, {2999, false}, {-1, false} /* never sent */};
  for (const auto& c : cases) {
    const uint16_t seq = static_cast<uint16_t>(newest - c.age);
    nack(responder_, kSSRC, {seq});
    const auto sent = retransmissions(responder_);
    ASSERT_EQ(sent.size(), c.answered ? 1u : 0u) << "age " << c.age;
    if (c.answered) {
      EXPECT_EQ(sent[0], packet(kSSRC, seq)) << "unchanged: same SSRC, number, payload, marker";
    }
  }
  // Numbers on both sides of the wrap, in one NACK: answered in its order
  // (100 ms later, so the newest may be sent again).
  const uint16_t oldest = static_cast<uint16_t>(newest - 1023);
  nack(responder_, kSSRC, {oldest, static_cast<uint16_t>(oldest + 1), 65535, 0, 1, newest},
       kT0 + std::chrono::milliseconds(100));
  EXPECT_EQ(sequenceNumbers(retransmissions(responder_)),
            (std::vector<uint16_t>{oldest, static_cast<uint16_t>(oldest + 1), 65535, 0, 1, newest}));
}

TEST_F(NACKResponderTest, OnlyStreamsWithPlainNACKFeedback) {
  RTPCodecParameters pliOnly = testing::H264Codec();
  pliOnly.Feedback = {{"nack", "pli"}};
  responder_.BindLocalStream({kSSRC, 96, testing::H264Codec()});
  responder_.BindLocalStream({2, 96, pliOnly});
  send(100, 10, kSSRC);
  send(100, 10, 2);
  send(100, 10, 3);  // never bound
  nack(responder_, 2, {105});
  nack(responder_, 3, {105});
  EXPECT_TRUE(retransmissions(responder_).empty());
  nack(responder_, kSSRC, {105});
  EXPECT_EQ(retransmissions(responder_).size(), 1u);
  responder_.UnbindLocalStream(kSSRC);
  nack(responder_, kSSRC, {105});
  EXPECT_TRUE(retransmissions(responder_).empty());
}

TEST_F(NACKResponderTest, StreamsKeepSeparateHistories) {
  responder_.BindLocalStream({kSSRC, 96, testing::H264Codec()});
  responder_.BindLocalStream({2, 96, testing::H264Codec()});
  send(10, 5, kSSRC);
  send(2000, 5, 2);
  nack(responder_, 2, {12, 2001});  // 12 is only kSSRC's
  const auto sent = retransmissions(responder_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], packet(2, 2001));
}

TEST(NACKResponder, HistorySizeIsAPowerOfTwo) {
  const struct {
    size_t asked, used;
  } cases[] = {{0, 1}, {64, 64}, {1000, 1024}, {1024, 1024}, {1u << 20, NACKResponder::kMaxHistorySize}};
  for (const auto& c : cases) {
    NACKResponder responder(c.asked);
    EXPECT_EQ(responder.HistorySize(), c.used) << c.asked;
    responder.BindLocalStream({kSSRC, 96, testing::H264Codec()});
    for (int i = 0; i < 70000; ++i) responder.OnOutgoingRTP(packet(kSSRC, static_cast<uint16_t>(i)), kT0);
    const uint16_t newest = static_cast<uint16_t>(69999);
    nack(responder, kSSRC, {static_cast<uint16_t>(newest - (c.used - 1)), static_cast<uint16_t>(newest - c.used)});
    const auto sent = retransmissions(responder);
    ASSERT_EQ(sent.size(), 1u) << c.asked;
    EXPECT_EQ(sent[0].sequenceNumber, static_cast<uint16_t>(newest - (c.used - 1)));
  }
}

// One NACK naming a packet many times (a 1.5 kB NACK can name about 6,000
// numbers) sends it once; it is sent again only one RTT after its last
// retransmission, 20 ms while no RTT is known.
TEST(NACKResponder, EachPacketAtMostOncePerRoundTrip) {
  using namespace std::chrono_literals;
  WallTime wall = WallTime::Zero();
  wall.unixSeconds = 1'800'000'000;
  NACKResponder responder(NACKResponder::kDefaultHistorySize, [&] { return wall; });
  responder.BindLocalStream({kSSRC, 96, testing::H264Codec()});
  for (uint16_t seq = 0; seq < 20; ++seq) responder.OnOutgoingRTP(packet(kSSRC, seq), kT0);

  std::vector<uint16_t> repeated;
  for (int i = 0; i < 6000; ++i) repeated.push_back(static_cast<uint16_t>(5 + i % 3));
  nack(responder, kSSRC, repeated);
  EXPECT_EQ(sequenceNumbers(retransmissions(responder)), (std::vector<uint16_t>{5, 6, 7}));

  const struct {
    Nanoseconds at;  // after the first NACK for the packet
    bool resent;
  } noRTT[] = {{0ms, true}, {0ms, false}, {19ms, false}, {20ms, true}, {39ms, false}, {40ms, true}};
  for (const auto& c : noRTT) {
    nack(responder, kSSRC, {10}, kT0 + 100ms + c.at);
    EXPECT_EQ(retransmissions(responder).size(), c.resent ? 1u : 0u) << "no RTT, at +" << c.at.count() << " ns";
  }

  // The viewer reports on our stream: our SR left 150 ms ago (LSR) and
  // it held it 50 ms (DLSR), so the round trip took 100 ms.
  const uint64_t nowNTP = rtcp::NTPFromWallTime(wall);
  rtcp::ReceptionReport block;
  block.ssrc = kSSRC;
  block.lastSenderReport = rtcp::NTPMiddle32(nowNTP - (uint64_t{150} << 32) / 1000);
  block.delaySinceLastSenderReport = 65536 / 20;  // 50 ms
  const std::vector<rtcp::RTCPPacket> report = {rtcp::ReceiverReport{1, {block}}};
  responder.OnIncomingRTCP(report, kT0 + 200ms);
  ASSERT_TRUE(responder.RoundTripTime());
  const double rttMs = std::chrono::duration<double, std::milli>(*responder.RoundTripTime()).count();
  EXPECT_NEAR(rttMs, 100.0, 0.1);
  const struct {
    Nanoseconds at;
    bool resent;
  } withRTT[] = {{0ms, true}, {20ms, false}, {99ms, false}, {101ms, true}};  // 1/65536 s units round
  for (const auto& c : withRTT) {
    nack(responder, kSSRC, {11}, kT0 + 300ms + c.at);
    EXPECT_EQ(retransmissions(responder).size(), c.resent ? 1u : 0u) << "RTT 100 ms, at +" << c.at.count() << " ns";
  }

  // A packet that takes the slot again is a new packet: answered at once.
  for (uint16_t seq = 20; seq < 20 + NACKResponder::kDefaultHistorySize; ++seq) {
    responder.OnOutgoingRTP(packet(kSSRC, seq), kT0 + 500ms);
  }
  nack(responder, kSSRC, {static_cast<uint16_t>(11 + NACKResponder::kDefaultHistorySize)}, kT0 + 500ms + 1ms);
  EXPECT_EQ(retransmissions(responder).size(), 1u);
}

TEST(NACKResponder, NothingOlderThanASecondIsSentAgain) {
  using namespace std::chrono_literals;
  const struct {
    Nanoseconds age;  // of the packet when the NACK arrives
    bool answered;
  } cases[] = {{0ms, true}, {500ms, true}, {1000ms, true}, {1001ms, false}, {5s, false}};
  for (const auto& c : cases) {
    NACKResponder responder;
    responder.BindLocalStream({kSSRC, 96, testing::H264Codec()});
    responder.OnOutgoingRTP(packet(kSSRC, 7), kT0);
    responder.OnOutgoingRTP(packet(kSSRC, 8), kT0 + c.age);  // the stream goes on meanwhile
    nack(responder, kSSRC, {7}, kT0 + c.age);
    EXPECT_EQ(retransmissions(responder).size(), c.answered ? 1u : 0u) << "age " << c.age.count() << " ns";
  }
}

// A viewer that names the whole history every 20 ms (a 256-byte NACK) gets
// about the media's own rate once more, not the history fifty times a
// second.
TEST(NACKResponder, AFloodOfNACKsCostsAboutTheMediaRateAgain) {
  using namespace std::chrono_literals;
  constexpr size_t kPayload = 1100;
  constexpr Nanoseconds kPacketGap = 6ms;  // about 190 kB/s, a 1.5 Mbit/s stream
  NACKResponder responder;
  responder.BindLocalStream({kSSRC, 96, testing::H264Codec()});
  auto media = [](uint16_t seq) {
    rtp::RTPPacket p = packet(kSSRC, seq);
    p.payload.assign(kPayload, 0x42);
    return p;
  };
  uint16_t seq = 0;
  SteadyTime now = kT0;
  for (; seq < NACKResponder::kDefaultHistorySize; ++seq, now += kPacketGap) responder.OnOutgoingRTP(media(seq), now);

  const SteadyTime floodStart = now;
  size_t mediaBytes = 0, resentBytes = 0, resent = 0, older = 0;
  SteadyTime nextNACK = now;
  while (now < floodStart + 3s) {
    if (now >= nextNACK) {
      std::vector<uint16_t> all;
      for (uint16_t i = 1; i <= NACKResponder::kDefaultHistorySize; ++i) all.push_back(static_cast<uint16_t>(seq - i));
      nack(responder, kSSRC, all, now);
      for (const auto& p : retransmissions(responder)) {
        ++resent;
        resentBytes += p.SerializedSize();
        older += static_cast<uint16_t>(seq - p.sequenceNumber) > 1s / kPacketGap + 1;
      }
      nextNACK += 20ms;
    }
    const rtp::RTPPacket p = media(seq++);
    mediaBytes += p.SerializedSize();
    responder.OnOutgoingRTP(p, now);
    now += kPacketGap;
  }
  const size_t mediaPerSecond = mediaBytes / 3;
  std::printf("NACK flood for 3 s: %zu packets (%zu bytes) sent again, beside %zu bytes of media\n", resent,
              resentBytes, mediaBytes);
  EXPECT_GT(resent, 0u) << "the flood still gets answers";
  EXPECT_EQ(older, 0u) << "sent more than a second before";
  // The budget starts with one second of the media's rate and refills at it.
  EXPECT_LE(resentBytes, mediaBytes + mediaPerSecond);
}

TEST_F(NACKResponderTest, NothingSentNothingAnswered) {
  responder_.BindLocalStream({kSSRC, 96, testing::H264Codec()});
  nack(responder_, kSSRC, {0});
  EXPECT_TRUE(retransmissions(responder_).empty());
}

}  // namespace
}  // namespace tavrin::rtc::media

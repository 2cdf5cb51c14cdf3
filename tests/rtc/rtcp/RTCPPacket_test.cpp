#include <gtest/gtest.h>

#include <string>

#include "rtc/rtcp/CompoundPacket.h"
#include "rtc/rtcp/NTPTime.h"

namespace tavrin::rtc::rtcp {
namespace {

struct RoundTrip {
  std::string name;
  RTCPPacket packet;
};

std::vector<RoundTrip> roundTrips() {
  const ReceptionReport block1{0x11111111, 25, 1234, 0x0001FFFF, 77, 0xAABBCCDD, 65536};
  const ReceptionReport block2{0x22222222, 255, -3, 42, 0, 0, 0};  // negative: duplicates
  return {
      {"SRWithoutBlocks", SenderReport{0xCAFE, 0x83AA7E80'80000000ULL, 123456, 10, 12000, {}}},
      {"SRWithBlocks", SenderReport{0xCAFE, 1, 2, 3, 4, {block1, block2}}},
      {"RRWithoutBlocks", ReceiverReport{1, {}}},
      {"RRWithBlock", ReceiverReport{1, {block1}}},
      // Item text lengths 0..4 move the chunk end through every alignment.
      {"SDESAlignments",
       SourceDescription{{SDESChunk{5, {}}, SDESChunk{1, {{kSDESCNAME, ""}}}, SDESChunk{2, {{kSDESCNAME, "a"}}},
                          SDESChunk{3, {{kSDESCNAME, "ab"}}}, SDESChunk{4, {{kSDESCNAME, "abc"}}},
                          SDESChunk{6, {{kSDESCNAME, "abcd"}}},
                          SDESChunk{7, {{kSDESCNAME, "ab"}, {kSDESTool, "abc"}}}}}},
      {"SDESLongCNAME", SourceDescription::CNAME(9, std::string(255, 'x'))},
      {"ByeNoReason", Goodbye{{1, 2, 3}, ""}},
      {"ByeWithReason", Goodbye{{7}, "shutting down"}},
      {"NACK", GenericNACK{1, 0x12345678, {{100, 0x8001}, {65535, 0}}}},
      {"PLI", PictureLossIndication{1, 0x12345678}},
      {"FIR", FullIntraRequest{1, 0, {{0x12345678, 7}, {0x9ABCDEF0, 255}}}},
      {"TransportCC", TransportLayerCC{1, 0x12345678, 65530, 3, -2, 9, {0x20, 0x03, 4, 4, 0, 8, 0, 0}}},
  };
}

class RTCPRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(RTCPRoundTrip, SerializeThenParse) {
  const RTCPPacket& packet = GetParam().packet;
  const Bytes wire = Serialize(packet);
  ASSERT_EQ(wire.size() % 4, 0u);
  auto header = RTCPHeader::Parse(wire);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->PacketSize(), wire.size());
  auto parsed = ParseCompound(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_TRUE((*parsed)[0] == packet);
}

INSTANTIATE_TEST_SUITE_P(Packets, RTCPRoundTrip, testing::ValuesIn(roundTrips()),
                         [](const auto& info) { return info.param.name; });

// Layouts from RFC 3550 section 6.4.1, RFC 4585 sections 6.2.1 and 6.3.1,
// RFC 5104 section 4.3.1.1, spelled out byte by byte.
TEST(RTCPPacket, WireLayouts) {
  const struct {
    const char* name;
    RTCPPacket packet;
    Bytes wire;
  } cases[] = {
      {"PLI", PictureLossIndication{0x01020304, 0x0A0B0C0D},
       {0x81, 206, 0, 2, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}},
      {"NACK", GenericNACK{1, 2, {{0x0102, 0x0304}}}, {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 1, 2, 3, 4}},
      {"FIR", FullIntraRequest{1, 0, {{5, 9}}},
       {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 9, 0, 0, 0}},
      {"SR", SenderReport{5, 0x0102030405060708ULL, 9, 10, 11, {}},
       {0x80, 200, 0, 6, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11}},
      {"SDES CNAME", SourceDescription::CNAME(5, "ab"),
       {0x81, 202, 0, 3, 0, 0, 0, 5, 1, 2, 'a', 'b', 0, 0, 0, 0}},
      {"BYE", Goodbye{{5}, "x"}, {0x81, 203, 0, 2, 0, 0, 0, 5, 1, 'x', 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Serialize(c.packet), c.wire) << c.name;
  }
}

TEST(GenericNACK, LostSequenceNumbersFromPIDAndBLP) {
  const struct {
    std::vector<NACKPair> pairs;
    std::vector<uint16_t> lost;
  } cases[] = {
      {{{100, 0}}, {100}},
      {{{100, 0x0005}}, {100, 101, 103}},
      {{{100, 0x8000}}, {100, 116}},
      {{{65534, 0x0003}}, {65534, 65535, 0}},  // wraps
      {{{1, 0}, {50, 1}}, {1, 50, 51}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((GenericNACK{0, 0, c.pairs}.LostSequenceNumbers()), c.lost);
  }
}

TEST(GenericNACK, FromSequenceNumbersPacksPairs) {
  const struct {
    std::vector<uint16_t> lost;
    std::vector<NACKPair> pairs;
  } cases[] = {
      {{}, {}},
      {{10}, {{10, 0}}},
      {{10, 11, 26}, {{10, 0x8001}}},
      {{10, 27}, {{10, 0}, {27, 0}}},  // 17 apart: a new pair
      {{65534, 65535, 0, 3}, {{65534, 0x0013}}},
      {{10, 10, 12}, {{10, 0x0002}}},
  };
  for (const auto& c : cases) {
    const auto nack = GenericNACK::FromSequenceNumbers(1, 2, c.lost);
    EXPECT_EQ(nack.pairs, c.pairs);
    EXPECT_EQ(nack.senderSSRC, 1u);
    EXPECT_EQ(nack.mediaSSRC, 2u);
  }
}

TEST(NTPTime, FromWallTime) {
  // 2023-11-14 22:13:20.5 UTC.
  const uint64_t ntp = NTPFromWallTime(WallTime{1700000000, 500'000'000, 3600, "CET"});
  EXPECT_EQ(ntp >> 32, 1700000000ULL + 2208988800ULL);
  EXPECT_EQ(static_cast<uint32_t>(ntp), 0x80000000u);
  EXPECT_EQ(NTPMiddle32(0x1122334455667788ULL), 0x33445566u);
}

TEST(RTCPPacket, MalformedPacketsAreRefused) {
  const struct {
    const char* name;
    Bytes wire;
    const char* reason;
  } cases[] = {
      {"SR counting two blocks but holding none",
       {0x82, 200, 0, 6, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 9, 0, 0, 0, 10, 0, 0, 0, 11},
       "sender report: truncated"},
      {"RR shorter than its SSRC", {0x80, 201, 0, 0}, "receiver report: truncated"},
      {"version 1", {0x41, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}, "version 1"},
      {"padding count zero", {0xA1, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 0}, "bad padding"},
      {"padding longer than the packet", {0xA1, 206, 0, 2, 1, 2, 3, 4, 5, 6, 7, 12}, "bad padding"},
      {"length beyond the datagram", {0x81, 206, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8}, "exceeds"},
      {"SDES item running past the packet", {0x81, 202, 0, 3, 0, 0, 0, 5, 1, 9, 'a', 'b', 0, 0, 0, 0},
       "item truncated"},
      {"SDES without the terminating null", {0x81, 202, 0, 3, 0, 0, 0, 5, 1, 2, 'a', 'b', 1, 1, 'c', 7},
       "item truncated"},
      {"SDES chunk missing", {0x82, 202, 0, 1, 0, 0, 0, 5}, "not terminated"},
      {"BYE reason running past the packet", {0x81, 203, 0, 2, 0, 0, 0, 5, 9, 'x', 0, 0}, "reason truncated"},
      {"PLI without the media SSRC", {0x81, 206, 0, 1, 1, 2, 3, 4}, "picture loss indication: truncated"},
      {"transport-cc without its fixed fields", {0x8F, 205, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8},
       "transport-wide CC feedback: truncated"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCompound(c.wire);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().Message().find(c.reason), std::string::npos)
        << c.name << ": " << parsed.error().Message();
  }
}

TEST(RTCPPacket, TypedParsersCheckTypeAndFormat) {
  const Bytes pli = PictureLossIndication{1, 2}.Serialize();
  EXPECT_TRUE(PictureLossIndication::Parse(pli).ok());
  EXPECT_FALSE(FullIntraRequest::Parse(pli).ok());
  EXPECT_FALSE(GenericNACK::Parse(pli).ok());
  EXPECT_FALSE(SenderReport::Parse(pli).ok());
}

}  // namespace
}  // namespace tavrin::rtc::rtcp

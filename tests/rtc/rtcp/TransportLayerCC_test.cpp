#include "rtc/rtcp/TransportLayerCC.h"

#include <gtest/gtest.h>

#include <string>

#include "rtc/rtcp/CompoundPacket.h"

namespace tavrin::rtc::rtcp {
namespace {

TWCCPacketStatus got(int32_t delta) { return {true, delta}; }
constexpr TWCCPacketStatus kLost{false, 0};

std::vector<TWCCPacketStatus> repeat(size_t n, TWCCPacketStatus s) { return std::vector<TWCCPacketStatus>(n, s); }

struct Case {
  std::string name;
  std::vector<TWCCPacketStatus> statuses;
  Bytes chunksAndDeltas;  // empty: only the round trip is checked
};

std::vector<Case> cases() {
  std::vector<TWCCPacketStatus> alternating;
  for (int i = 0; i < 6; ++i) alternating.push_back(i % 2 ? kLost : got(1));
  std::vector<TWCCPacketStatus> longLoss = repeat(10000, kLost);
  longLoss.push_back(got(0));
  std::vector<TWCCPacketStatus> mixed;
  for (int i = 0; i < 100; ++i) mixed.push_back(i % 7 == 3 ? kLost : got(i % 5 == 0 ? -20 * i : i * 3));
  Bytes runOf20{0x20, 0x14};
  runOf20.insert(runOf20.end(), 20, 4);
  return {
      // Run length, symbol 1 ("small delta"), 20 packets, one delta byte each.
      {"RunOfSmallDeltas", repeat(20, got(4)), runOf20},
      // One-bit status vector 1 0 1 0 1 0, padded with "not received".
      {"OneBitVector", alternating, {0xAA, 0x00, 1, 1, 1}},
      // Two-bit vector: a delta above 255 is large (2 bytes), as is a
      // negative one (an earlier arrival than the packet before).
      {"TwoBitVector", {got(300), got(1), kLost, got(-4)}, {0xE4, 0x80, 0x01, 0x2C, 0x01, 0xFF, 0xFC}},
      // 13 bits of run length hold 8191: a longer run takes two chunks.
      {"LongLossRun", longLoss, {0x1F, 0xFF, 0x07, 0x11, 0x20, 0x01, 0x00}},
      {"Mixed", mixed, {}},
      {"Empty", {}, {}},
  };
}

class TWCCWriter : public testing::TestWithParam<Case> {};

TEST_P(TWCCWriter, EncodesAndDecodes) {
  const Case& c = GetParam();
  const TransportLayerCC cc = TransportLayerCC::Build(0x1111, 0x2222, 65500, -5, 200, c.statuses);
  EXPECT_EQ(cc.packetStatusCount, c.statuses.size());
  if (!c.chunksAndDeltas.empty()) {
    EXPECT_EQ(cc.chunksAndDeltas, c.chunksAndDeltas);
  }

  // Through the wire form and the compound parser, back to the statuses.
  const Bytes wire = cc.Serialize();
  EXPECT_EQ(wire.size() % 4, 0u);
  auto parsed = ParseCompound(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  const auto* back = std::get_if<TransportLayerCC>(&(*parsed)[0]);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, cc) << "padding must not be read back as deltas";
  auto statuses = back->Statuses();
  ASSERT_TRUE(statuses.ok()) << statuses.error().Message();
  EXPECT_EQ(*statuses, c.statuses);
}

INSTANTIATE_TEST_SUITE_P(All, TWCCWriter, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TWCCStatuses, TruncatedChunksOrDeltasFail) {
  TransportLayerCC cc = TransportLayerCC::Build(1, 2, 0, 0, 0, std::vector<TWCCPacketStatus>{got(300), got(1)});
  TransportLayerCC noDelta = cc;
  noDelta.chunksAndDeltas.pop_back();
  EXPECT_FALSE(noDelta.Statuses().ok());
  TransportLayerCC noChunk = cc;
  noChunk.packetStatusCount = 20;  // more packets than the one vector holds
  EXPECT_FALSE(noChunk.Statuses().ok());
}

// Senders pad with zeros and no P bit, too: trailing bytes are ignored.
TEST(TWCCStatuses, TrailingZerosIgnored) {
  TransportLayerCC cc = TransportLayerCC::Build(1, 2, 0, 0, 0, repeat(3, got(7)));
  cc.chunksAndDeltas.insert(cc.chunksAndDeltas.end(), {0, 0, 0});
  auto statuses = cc.Statuses();
  ASSERT_TRUE(statuses.ok());
  EXPECT_EQ(*statuses, repeat(3, got(7)));
}

}  // namespace
}  // namespace tavrin::rtc::rtcp

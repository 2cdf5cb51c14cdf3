#include "rtc/rtp/RTPPacket.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::rtc::rtp {
namespace {

struct WireCase {
  std::string name;
  Bytes wire;
  RTPPacket packet;
};

RTPPacket basePacket() {
  RTPPacket p;
  p.payloadType = 96;
  p.sequenceNumber = 0x1234;
  p.timestamp = 12345;
  p.ssrc = 0xDEADBEEF;
  p.payload = {1, 2, 3};
  return p;
}

std::vector<WireCase> wireCases() {
  std::vector<WireCase> cases;
  cases.push_back({"Minimal", {0x80, 0x60, 0x12, 0x34, 0, 0, 0x30, 0x39, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3},
                   basePacket()});
  {
    RTPPacket p = basePacket();
    p.marker = true;
    p.csrcs = {0x01020304, 0x05060708};
    p.extensions = {{1, {0xAA}}, {3, {0x01, 0x02}}};
    // RFC 8285 section 4.2: 0xBEDE, 2 words, elements ID|L-1 then data,
    // zero padding up to the word boundary.
    cases.push_back({"MarkerCSRCsOneByteExtensions",
                     {0x92, 0xE0, 0x12, 0x34, 0, 0, 0x30, 0x39, 0xDE, 0xAD, 0xBE, 0xEF,  //
                      1, 2, 3, 4, 5, 6, 7, 8,                                          //
                      0xBE, 0xDE, 0x00, 0x02, 0x10, 0xAA, 0x31, 0x01, 0x02, 0, 0, 0,   //
                      1, 2, 3},
                     p});
  }
  {
    RTPPacket p = basePacket();
    p.extensions = {{5, {0xAB, 0xCD}}};
    p.twoByteExtensions = true;
    // RFC 8285 section 4.3: 0x1000, elements ID, length, data.
    cases.push_back({"TwoByteExtensions",
                     {0x90, 0x60, 0x12, 0x34, 0, 0, 0x30, 0x39, 0xDE, 0xAD, 0xBE, 0xEF,  //
                      0x10, 0x00, 0x00, 0x01, 0x05, 0x02, 0xAB, 0xCD, 1, 2, 3},
                     p});
  }
  {
    RTPPacket p = basePacket();
    p.paddingSize = 3;
    cases.push_back({"Padding",
                     {0xA0, 0x60, 0x12, 0x34, 0, 0, 0x30, 0x39, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 0, 0, 3},
                     p});
  }
  return cases;
}

class RTPPacketWire : public testing::TestWithParam<WireCase> {};

TEST_P(RTPPacketWire, SerializesToAndParsesFromTheRFCLayout) {
  const WireCase& c = GetParam();
  EXPECT_EQ(c.packet.Serialize(), c.wire);
  EXPECT_EQ(c.packet.SerializedSize(), c.wire.size());
  auto parsed = RTPPacket::Parse(c.wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(*parsed, c.packet);
}

INSTANTIATE_TEST_SUITE_P(Cases, RTPPacketWire, testing::ValuesIn(wireCases()),
                         [](const auto& info) { return info.param.name; });

TEST(RTPPacket, ExtensionFormIsChosenByWhatTheElementsNeed) {
  struct Case {
    RTPHeaderExtension element;
    uint16_t profile;
  };
  const Case cases[] = {
      {{14, Bytes(16, 7)}, RTPPacket::kOneByteProfile},
      {{15, {1}}, RTPPacket::kTwoByteProfile},   // 15 is reserved in the one-byte form
      {{2, Bytes(17, 7)}, RTPPacket::kTwoByteProfile},
      {{2, {}}, RTPPacket::kTwoByteProfile},     // empty data needs the two-byte form
      {{200, {9, 9}}, RTPPacket::kTwoByteProfile},
  };
  for (const auto& c : cases) {
    RTPPacket p = basePacket();
    p.extensions = {c.element};
    const Bytes wire = p.Serialize();
    EXPECT_EQ(ReadU16(&wire[12]), c.profile) << int{c.element.id};
    EXPECT_EQ(wire.size() % 4, 3u);  // header and extension block stay word-aligned
    auto back = RTPPacket::Parse(wire);
    ASSERT_TRUE(back.ok());
    ASSERT_EQ(back->extensions.size(), 1u);
    EXPECT_EQ(back->extensions[0], c.element);
  }
}

TEST(RTPPacket, OneByteParsingSkipsPaddingAndStopsAtID15) {
  const Bytes wire = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1,  //
                      0xBE, 0xDE, 0x00, 0x02,                   //
                      0x00, 0x10, 0xAA, 0xF0, 0x20, 0xBB, 0, 0,  // pad, id 1, id 15 stops: id 2 ignored
                      0x42};
  auto p = RTPPacket::Parse(wire);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ(p->extensions.size(), 1u);
  EXPECT_EQ(p->extensions[0], (RTPHeaderExtension{1, {0xAA}}));
  EXPECT_EQ(p->payload, Bytes{0x42});
}

TEST(RTPPacket, OtherExtensionProfilesAreSkipped) {
  const Bytes wire = {0x90, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x12, 0x34, 0x00, 0x01, 9, 9, 9, 9, 0x42};
  auto p = RTPPacket::Parse(wire);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->extensions.empty());
  EXPECT_EQ(p->payload, Bytes{0x42});
}

TEST(RTPPacket, SetAndFindExtension) {
  RTPPacket p;
  p.SetExtension(3, {1});
  p.SetExtension(4, {2});
  p.SetExtension(3, {5, 6});
  ASSERT_EQ(p.extensions.size(), 2u);
  ASSERT_NE(p.FindExtension(3), nullptr);
  EXPECT_EQ(p.FindExtension(3)->data, (Bytes{5, 6}));
  EXPECT_EQ(p.FindExtension(9), nullptr);
}

TEST(RTPPacket, MalformedPacketsAreRefused) {
  const Bytes header = {0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
  auto with = [&](std::initializer_list<uint8_t> first, std::initializer_list<uint8_t> tail) {
    Bytes b = header;
    std::copy(first.begin(), first.end(), b.begin());
    b.insert(b.end(), tail);
    return b;
  };
  const struct {
    const char* name;
    Bytes wire;
  } cases[] = {
      {"shorter than the fixed header", Bytes(header.begin(), header.begin() + 11)},
      {"version 1", with({0x40}, {})},
      {"CSRC list truncated", with({0x82}, {0, 0, 0, 1})},
      {"extension header truncated", with({0x90}, {0xBE, 0xDE})},
      {"extension block truncated", with({0x90}, {0xBE, 0xDE, 0, 2, 0x10, 0xAA, 0, 0})},
      {"one-byte element overruns", with({0x90}, {0xBE, 0xDE, 0, 1, 0x00, 0x00, 0x00, 0x13, 1})},
      {"two-byte element overruns", with({0x90}, {0x10, 0x00, 0, 1, 0x00, 0x00, 0x05, 0x04})},
      {"padding count zero", with({0xA0}, {1, 2, 0})},
      {"padding longer than the payload", with({0xA0}, {1, 2, 4})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(RTPPacket::Parse(c.wire).ok()) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::rtc::rtp

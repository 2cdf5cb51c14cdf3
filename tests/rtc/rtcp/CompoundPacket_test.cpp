#include "rtc/rtcp/CompoundPacket.h"

#include <gtest/gtest.h>

namespace tavrin::rtc::rtcp {
namespace {

// What a receive-only Chromium sends back for our video: RR with one report
// block on our SSRC, SDES CNAME, REMB, then a generic NACK. Without a send
// stream of its own it reports as SSRC 1.
const Bytes kChromiumCompound = {
    // RR, RC=1, length 7
    0x81, 0xC9, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01,  //
    0x12, 0x34, 0x56, 0x78,                          // block: source
    0x05, 0x00, 0x00, 0x0A,                          // fraction lost 5/256, 10 lost
    0x00, 0x01, 0x00, 0x20,                          // extended highest sequence number
    0x00, 0x00, 0x00, 0x10,                          // jitter
    0x83, 0xAA, 0x7E, 0x80,                          // LSR
    0x00, 0x00, 0x80, 0x00,                          // DLSR: 0.5 s
    // SDES, SC=1, length 6: CNAME of 16 characters, null, padding
    0x81, 0xCA, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x10,  //
    'R', 'k', 'X', '9', 'p', 'Q', '2', 'b', 'L', 'w', '7', 'z', 'T', 'y', 'M', 'a', 0x00, 0x00,
    // PSFB FMT=15 (REMB), length 5: skipped
    0x8F, 0xCE, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
    'R', 'E', 'M', 'B', 0x01, 0x0B, 0xE8, 0x48, 0x12, 0x34, 0x56, 0x78,
    // RTPFB FMT=1 (NACK), length 3: PID 100, BLP 0b101
    0x81, 0xCD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0x00, 0x64, 0x00, 0x05,
};

TEST(CompoundPacket, ChromiumReceiverFeedback) {
  auto parsed = ParseCompound(kChromiumCompound);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 3u);  // REMB skipped

  const auto* rr = std::get_if<ReceiverReport>(&(*parsed)[0]);
  ASSERT_NE(rr, nullptr);
  EXPECT_EQ(rr->ssrc, 1u);
  ASSERT_EQ(rr->reports.size(), 1u);
  EXPECT_EQ(rr->reports[0], (ReceptionReport{0x12345678, 5, 10, 0x00010020, 16, 0x83AA7E80, 0x8000}));

  const auto* sdes = std::get_if<SourceDescription>(&(*parsed)[1]);
  ASSERT_NE(sdes, nullptr);
  EXPECT_EQ(*sdes, SourceDescription::CNAME(1, "RkX9pQ2bLw7zTyMa"));

  const auto* nack = std::get_if<GenericNACK>(&(*parsed)[2]);
  ASSERT_NE(nack, nullptr);
  EXPECT_EQ(nack->mediaSSRC, 0x12345678u);
  EXPECT_EQ(nack->LostSequenceNumbers(), (std::vector<uint16_t>{100, 101, 103}));
}

TEST(CompoundPacket, UnknownTypesAreSkippedAndPaddingRemoved) {
  const Bytes datagram = {
      // Reduced-size (RFC 5506): starts with transport-cc feedback, P bit
      // set, 4 bytes of padding.
      0xAF, 0xCD, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78,  //
      0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x01, 0x00, 0x20, 0x02, 0x04, 0x04,  //
      0x00, 0x00, 0x00, 0x04,                                                  //
      // APP, length 2
      0x80, 0xCC, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 'n', 'a', 'm', 'e',  //
      // XR (207), length 1
      0x80, 0xCF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,  //
      // RTPFB FMT=3 (TMMBR), length 2
      0x83, 0xCD, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  //
      // PLI
      0x81, 0xCE, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78,
  };
  auto parsed = ParseCompound(datagram);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 2u);
  const auto* cc = std::get_if<TransportLayerCC>(&(*parsed)[0]);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(*cc, (TransportLayerCC{1, 0x12345678, 1, 2, 1, 0, {0x20, 0x02, 0x04, 0x04}}));
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>((*parsed)[1]));
}

TEST(CompoundPacket, SerializeCompoundConcatenatesAndParsesBack) {
  const std::vector<RTCPPacket> packets = {SenderReport{7, 1, 2, 3, 4, {}}, SourceDescription::CNAME(7, "cname"),
                                           GenericNACK::FromSequenceNumbers(1, 7, std::vector<uint16_t>{5, 6}),
                                           PictureLossIndication{1, 7}};
  const Bytes wire = SerializeCompound(packets);
  auto parsed = ParseCompound(wire);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, packets);
}

TEST(CompoundPacket, BrokenFramingFailsTheDatagram) {
  Bytes truncated(kChromiumCompound.begin(), kChromiumCompound.end() - 4);  // NACK cut short
  const struct {
    const char* name;
    Bytes datagram;
  } cases[] = {
      {"last packet truncated", truncated},
      {"trailing bytes shorter than a header", [] {
         Bytes b = kChromiumCompound;
         b.insert(b.end(), {0x80, 0xC9});
         return b;
       }()},
      {"garbage", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCompound(c.datagram);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.error().Message().find("compound RTCP"), std::string::npos) << parsed.error().Message();
  }
  auto empty = ParseCompound({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tavrin::rtc::rtcp

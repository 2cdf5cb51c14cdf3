#include "rtc/srtp/SRTPSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tavrin::rtc::srtp {
namespace {

SRTPMasterKey makeKey(SRTPProfile profile, uint8_t seed) {
  SRTPMasterKey k;
  for (size_t i = 0; i < SRTPKeyLength(profile); ++i) k.key.push_back(static_cast<uint8_t>(seed + i));
  for (size_t i = 0; i < SRTPSaltLength(profile); ++i) k.salt.push_back(static_cast<uint8_t>(seed * 3 + i));
  return k;
}

std::vector<uint8_t> makeRTP(uint16_t seq, uint32_t ssrc = 0x11223344, size_t payload = 100) {
  std::vector<uint8_t> p = {0x80,
                            96,
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            0,
                            0,
                            0x10,
                            0x00,  // timestamp
                            static_cast<uint8_t>(ssrc >> 24),
                            static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8),
                            static_cast<uint8_t>(ssrc)};
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 7 + seq));
  return p;
}

// A sender report with no report blocks (RFC 3550 §6.4.1).
std::vector<uint8_t> makeSR(uint32_t ssrc = 0x11223344) {
  std::vector<uint8_t> p = {0x80,
                            200,
                            0,
                            6,
                            static_cast<uint8_t>(ssrc >> 24),
                            static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8),
                            static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < 20; ++i) p.push_back(static_cast<uint8_t>(i + 1));
  return p;
}

struct ProfileCase {
  SRTPProfile profile;
  size_t rtpTag;   // bytes protect adds to RTP
  size_t rtcpTag;  // bytes protect adds to RTCP (index word included)
};

void PrintTo(const ProfileCase& c, std::ostream* os) { *os << SRTPProfileName(c.profile); }

// Two ends of one association: `sender` protects, `receiver` unprotects,
// with the keys crossed as DTLS-SRTP hands them out.
class SRTPSessionTest : public testing::TestWithParam<ProfileCase> {
 protected:
  void SetUp() override {
    SRTPProfile profile = GetParam().profile;
    SRTPMasterKey a = makeKey(profile, 1), b = makeKey(profile, 101);
    auto s = SRTPSession::Create(profile, a, b);
    auto r = SRTPSession::Create(profile, b, a);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    sender = std::move(s).value();
    receiver = std::move(r).value();
  }
  std::unique_ptr<SRTPSession> sender, receiver;
};

TEST_P(SRTPSessionTest, RTPRoundTrip) {
  for (size_t payload : {0, 1, 100, 1200}) {
    std::vector<uint8_t> plain = makeRTP(static_cast<uint16_t>(payload), 0x11223344, payload);
    std::vector<uint8_t> packet = plain;
    ASSERT_FALSE(sender->ProtectRTP(packet)) << payload;
    EXPECT_EQ(packet.size(), plain.size() + GetParam().rtpTag);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, packet.begin())) << "header stays clear";
    if (payload > 0) {
      EXPECT_NE(std::vector<uint8_t>(packet.begin() + 12, packet.begin() + 12 + static_cast<long>(payload)),
                std::vector<uint8_t>(plain.begin() + 12, plain.end()));
    }
    Error err = receiver->UnprotectRTP(packet);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(packet, plain);
  }
}

TEST_P(SRTPSessionTest, KeysAreCrossed) {
  // Our own outbound packets must not verify with our inbound (peer's) key.
  std::vector<uint8_t> packet = makeRTP(1);
  ASSERT_FALSE(sender->ProtectRTP(packet));
  std::vector<uint8_t> copy = packet;
  EXPECT_TRUE(sender->UnprotectRTP(copy).Message().find("authentication failed") != std::string::npos);
  EXPECT_FALSE(receiver->UnprotectRTP(packet));
}

TEST_P(SRTPSessionTest, TamperingIsDetected) {
  std::vector<uint8_t> protectedPacket = makeRTP(7);
  ASSERT_FALSE(sender->ProtectRTP(protectedPacket));
  // Header (marker/PT byte, sequence), payload and tag.
  for (size_t offset : {size_t{1}, size_t{3}, size_t{20}, protectedPacket.size() - 1}) {
    std::vector<uint8_t> packet = protectedPacket;
    packet[offset] ^= 0x01;
    Error err = receiver->UnprotectRTP(packet);
    ASSERT_TRUE(err) << "flipped byte " << offset;
    EXPECT_EQ(packet.size(), protectedPacket.size());
  }
  std::vector<uint8_t> truncated(protectedPacket.begin(), protectedPacket.end() - 1);
  EXPECT_TRUE(receiver->UnprotectRTP(truncated));
  EXPECT_FALSE(receiver->UnprotectRTP(protectedPacket)) << "the intact packet still passes";
}

TEST_P(SRTPSessionTest, RetransmissionOfTheSameSequenceNumber) {
  // The NACK responder resends a packet byte for byte; the sender must allow
  // the repeated index and the receiver, which lost the original, accept it.
  std::vector<uint8_t> first = makeRTP(500), resent = makeRTP(500);
  ASSERT_FALSE(sender->ProtectRTP(first));
  std::vector<uint8_t> later = makeRTP(501);
  ASSERT_FALSE(sender->ProtectRTP(later));
  Error err = sender->ProtectRTP(resent);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first, resent);

  ASSERT_FALSE(receiver->UnprotectRTP(later));
  ASSERT_FALSE(receiver->UnprotectRTP(resent)) << "original was lost";
  std::vector<uint8_t> again = first;
  EXPECT_NE(receiver->UnprotectRTP(again).Message().find("replayed"), std::string::npos);
}

TEST_P(SRTPSessionTest, ReplayWindowSpansTheRetransmissionHistory) {
  // Send 0..1100; 100 arrives 1000 packets late, as a retransmission from the
  // far end of a 1024-packet history would, and 50 arrives 1050 late.
  std::vector<uint8_t> late, tooLate;
  for (uint16_t seq = 0; seq <= 1100; ++seq) {
    std::vector<uint8_t> packet = makeRTP(seq);
    ASSERT_FALSE(sender->ProtectRTP(packet));
    if (seq == 100) {
      late = packet;
    } else if (seq == 50) {
      tooLate = packet;
    } else {
      ASSERT_FALSE(receiver->UnprotectRTP(packet)) << seq;
    }
  }
  Error err = receiver->UnprotectRTP(late);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(receiver->UnprotectRTP(tooLate).Message().find("older than the replay window"),
            std::string::npos);

  // The sender may repeat anything the history still holds: the newest
  // packet is 1100, so 77 is the oldest of the last 1024.
  std::vector<uint8_t> oldestKept = makeRTP(1100 - 1023), dropped = makeRTP(1100 - 1024);
  err = sender->ProtectRTP(oldestKept);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(sender->ProtectRTP(dropped));
}

TEST_P(SRTPSessionTest, RTCPRoundTripTamperAndReplay) {
  std::vector<uint8_t> plain = makeSR();
  std::vector<uint8_t> packet = plain;
  ASSERT_FALSE(sender->ProtectRTCP(packet));
  EXPECT_EQ(packet.size(), plain.size() + GetParam().rtcpTag);
  std::vector<uint8_t> tampered = packet;
  tampered[10] ^= 0x80;
  EXPECT_TRUE(receiver->UnprotectRTCP(tampered));

  std::vector<uint8_t> copy = packet;
  Error err = receiver->UnprotectRTCP(packet);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(packet, plain);
  EXPECT_TRUE(receiver->UnprotectRTCP(copy)) << "SRTCP index replayed";
}

INSTANTIATE_TEST_SUITE_P(Profiles, SRTPSessionTest,
                         testing::Values(ProfileCase{SRTPProfile::AES_CM_128_HMAC_SHA1_80, 10, 14},
                                         ProfileCase{SRTPProfile::AEAD_AES_128_GCM, 16, 20}),
                         [](const testing::TestParamInfo<ProfileCase>& info) {
                           return std::string(SRTPProfileName(info.param.profile));
                         });

TEST(SRTPSessionCreate, RejectsKeysOfTheWrongLength) {
  SRTPMasterKey cm = makeKey(SRTPProfile::AES_CM_128_HMAC_SHA1_80, 1);
  SRTPMasterKey gcm = makeKey(SRTPProfile::AEAD_AES_128_GCM, 1);
  auto wrongSalt = SRTPSession::Create(SRTPProfile::AEAD_AES_128_GCM, gcm, cm);
  ASSERT_FALSE(wrongSalt.ok());
  EXPECT_EQ(wrongSalt.error().Message(),
            "SRTP session creation failed: remote key is 16+14 bytes, AEAD_AES_128_GCM needs 16+12");
  EXPECT_FALSE(SRTPSession::Create(SRTPProfile::AES_CM_128_HMAC_SHA1_80, SRTPMasterKey{}, cm).ok());
}

TEST(SRTPSessionCreate, MalformedPacketsAreRefused) {
  SRTPMasterKey k = makeKey(SRTPProfile::AES_CM_128_HMAC_SHA1_80, 1);
  auto s = SRTPSession::Create(SRTPProfile::AES_CM_128_HMAC_SHA1_80, k, k);
  ASSERT_TRUE(s.ok());
  std::vector<uint8_t> empty, shortHeader = {0x80, 96, 0, 1};
  EXPECT_TRUE(s.value()->ProtectRTP(empty));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(s.value()->ProtectRTP(shortHeader));
  EXPECT_EQ(shortHeader.size(), 4u);
  EXPECT_TRUE(s.value()->UnprotectRTP(shortHeader));
  EXPECT_TRUE(s.value()->UnprotectRTCP(shortHeader));
}

}  // namespace
}  // namespace tavrin::rtc::srtp

#include "rtc/stun/STUNMessage.h"

#include <gtest/gtest.h>

#include "tests/rtc/stun/Hex.h"

namespace tavrin::rtc::stun {
namespace {

using tavrin::test::unhex;

// RFC 5769 §2.1-2.3, one attribute per line.
const Bytes kRequest = unhex(
    "00010058 2112a442 b7e7a701bc34d686fa87dfae"
    "80220010 5354554e2074657374 20636c69656e74"
    "00240004 6e0001ff"
    "80290008 932ff9b151263b36"
    "00060009 6576746a3a68367659202020"
    "00080014 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004 e57a3bcf");
const Bytes kIPv4Response = unhex(
    "0101003c 2112a442 b7e7a701bc34d686fa87dfae"
    "8022000b 7465737420766563746f7220"
    "00200008 0001a147e112a643"
    "00080014 2b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004 c07d4c96");
const Bytes kIPv6Response = unhex(
    "01010048 2112a442 b7e7a701bc34d686fa87dfae"
    "8022000b 7465737420766563746f7220"
    "00200014 0002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014 a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004 c8fb0b4c");
constexpr std::string_view kPassword = "VOkJxbRl1RmTxUk/WvJxBt";

TransactionID vectorID() {
  TransactionID id{};
  const Bytes b = unhex("b7e7a701bc34d686fa87dfae");
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(STUNVectors, SampleRequestDecodesAndReencodesByteExact) {
  auto m = Message::Decode(kRequest);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->method(), Method::Binding);
  EXPECT_EQ(m->cls(), Class::Request);
  EXPECT_EQ(m->transactionID(), vectorID());
  EXPECT_EQ(m->Username(), "evtj:h6vY");
  EXPECT_EQ(m->Priority(), 0x6e0001ffu);
  EXPECT_EQ(m->ICEControlled(), 0x932ff9b151263b36u);
  EXPECT_FALSE(m->ICEControlling());
  EXPECT_FALSE(m->UseCandidate());
  EXPECT_TRUE(m->HasFingerprint());
  EXPECT_TRUE(m->CheckIntegrity(KeyOf(kPassword)));
  EXPECT_FALSE(m->CheckIntegrity(KeyOf("VOkJxbRl1RmTxUk/WvJxBu")));

  Message built(Method::Binding, Class::Request, vectorID());
  built.AddAttribute(attr::kSoftware, text("STUN test client"));
  built.AddPriority(0x6e0001ff);
  built.AddICEControlled(0x932ff9b151263b36);
  built.AddUsername("evtj:h6vY");
  EXPECT_EQ(built.Encode(KeyOf(kPassword), true, ' '), kRequest);
}

struct ResponseVector {
  const char* name;
  const Bytes* wire;
  const char* mapped;
};

class STUNResponseVectors : public testing::TestWithParam<ResponseVector> {};

TEST_P(STUNResponseVectors, DecodeAndReencodeByteExact) {
  const ResponseVector& v = GetParam();
  auto m = Message::Decode(*v.wire);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->cls(), Class::SuccessResponse);
  const auto want = net::SocketAddress::Parse(v.mapped);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(m->XORMappedAddress(), want.value());
  EXPECT_TRUE(m->CheckIntegrity(KeyOf(kPassword)));

  Message built(Method::Binding, Class::SuccessResponse, vectorID());
  built.AddAttribute(attr::kSoftware, text("test vector"));
  built.AddXORMappedAddress(want.value());
  EXPECT_EQ(built.Encode(KeyOf(kPassword), true, ' '), *v.wire);
}

INSTANTIATE_TEST_SUITE_P(RFC5769, STUNResponseVectors,
                         testing::Values(ResponseVector{"IPv4", &kIPv4Response, "192.0.2.1:32853"},
                                         ResponseVector{"IPv6", &kIPv6Response,
                                                        "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flipped bit anywhere is caught: by FINGERPRINT at decoding, and by
// MESSAGE-INTEGRITY in a message without one (FINGERPRINT is optional).
TEST(STUNVectors, EveryCorruptedByteIsDetected) {
  Message plain = Message::Decode(kRequest).value();
  const Bytes withoutFingerprint = [&] {
    Message m(Method::Binding, Class::Request, vectorID());
    for (const Attribute& a : plain.attributes()) m.AddAttribute(a.type, a.value);
    return m.Encode(KeyOf(kPassword), false);
  }();
  for (const Bytes* wire : {&kRequest, &withoutFingerprint}) {
    ASSERT_TRUE(Message::Decode(*wire)->CheckIntegrity(KeyOf(kPassword)));
    for (size_t i = 0; i < wire->size(); ++i) {
      Bytes b = *wire;
      b[i] ^= 0x01;
      auto m = Message::Decode(b);
      // A flip in FINGERPRINT's type turns it into an unknown attribute
      // after MESSAGE-INTEGRITY, which is ignored: the message then simply
      // lacks the fingerprint it had.
      if (m.ok()) {
        EXPECT_TRUE(!m->CheckIntegrity(KeyOf(kPassword)) || (wire == &kRequest && !m->HasFingerprint()))
            << "byte " << i;
      }
    }
  }
}

TEST(STUNVectors, FingerprintMismatchRejected) {
  Bytes b = kIPv4Response;
  b.back() ^= 1;
  auto m = Message::Decode(b);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "STUN FINGERPRINT mismatch");
}

TEST(STUNDecode, MalformedMessagesRejected) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  const Case cases[] = {
      {"short header", unhex("0001 0000 2112a442 0000")},
      {"no cookie", unhex("0001 0000 2112a443 000000000000000000000000")},
      {"leading bits", unhex("4001 0000 2112a442 000000000000000000000000")},
      {"length not multiple of 4", unhex("0001 0002 2112a442 000000000000000000000000 0000")},
      {"length beyond datagram", unhex("0001 0008 2112a442 000000000000000000000000 00060004")},
      {"attribute overruns", unhex("0001 0008 2112a442 000000000000000000000000 00060008 61626364")},
      {"integrity wrong size", unhex("0001 0008 2112a442 000000000000000000000000 00080004 00000000")},
      {"attribute after fingerprint",
       unhex("0001 0010 2112a442 000000000000000000000000 80280004 00000000 00250000 00000000")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Message::Decode(c.wire).ok()) << c.name;
  }
}

TEST(STUNDecode, UnknownAttributesSkippedAndIntegrityTailIgnored) {
  TransactionID id{};
  id[0] = 7;
  Message m(Method::Binding, Class::Request, id);
  m.AddAttribute(0x7777, text("abc"));  // unknown, odd length
  m.AddUsername("a:b");
  Bytes wire = m.Encode(KeyOf("pw"), false);
  // Something a middlebox appended after MESSAGE-INTEGRITY: must be ignored.
  const Bytes tail = unhex("00250000");
  wire.insert(wire.end(), tail.begin(), tail.end());
  wire[3] = static_cast<uint8_t>(wire.size() - kHeaderSize);
  auto d = Message::Decode(wire);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->Username(), "a:b");
  EXPECT_FALSE(d->UseCandidate());
  EXPECT_FALSE(d->HasFingerprint());
  EXPECT_TRUE(d->CheckIntegrity(KeyOf("pw")));
  ASSERT_NE(d->Find(0x7777), nullptr);
  EXPECT_EQ(d->Find(0x7777)->value, text("abc"));
}

TEST(STUNEncode, ICEAttributesAndErrorsRoundTrip) {
  TransactionID id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 17);
  Message m(Method::Binding, Class::ErrorResponse, id);
  m.AddICEControlling(0x0102030405060708);
  m.AddUseCandidate();
  m.AddErrorCode(487, "Role Conflict");
  m.AddXORMappedAddress(net::SocketAddress::Parse("[fd00::2]:9").value());
  auto d = Message::Decode(m.Encode(KeyOf("secret")));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->cls(), Class::ErrorResponse);
  EXPECT_EQ(d->ICEControlling(), 0x0102030405060708u);
  EXPECT_TRUE(d->UseCandidate());
  ASSERT_TRUE(d->ErrorResponseCode());
  EXPECT_EQ(d->ErrorResponseCode()->code, 487);
  EXPECT_EQ(d->ErrorResponseCode()->reason, "Role Conflict");
  EXPECT_EQ(d->XORMappedAddress()->ToString(), "[fd00::2]:9");
  EXPECT_TRUE(d->CheckIntegrity(KeyOf("secret")));
  EXPECT_FALSE(d->CheckIntegrity(KeyOf("Secret")));
  EXPECT_TRUE(d->HasFingerprint());
}

TEST(STUNDemux, IsSTUN) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool stun;
  };
  const Case cases[] = {
      {"binding request", kRequest, true},
      {"too short", unhex("0001 0000 2112a442"), false},
      {"DTLS record", unhex("16fefd 0000000000000000 0010 2112a442 00000000"), false},
      {"RTP", unhex("8060 0001 2112a442 00000000 0000000000000000"), false},
      {"no cookie", unhex("0001 0000 00000000 000000000000000000000000"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSTUN(c.bytes), c.stun) << c.name;
}

}  // namespace
}  // namespace tavrin::rtc::stun

#include "rtc/stun/TURN.h"

#include <gtest/gtest.h>

#include "tests/rtc/stun/Hex.h"

namespace tavrin::rtc::stun::turn {
namespace {

using tavrin::test::unhex;

// RFC 5769 §2.4: a request with long-term authentication. The user name is
// "マトリックス", the password "TheMatrIX" once SASLprep'd.
const Bytes kLongTermRequest = unhex(
    "00010060 2112a442 78ad3433c6ad72c029da412e"
    "00060012 e3839ee38388e383aae38383e382afe382b9 0000"
    "0015001c 662f2f3439396b39353464364f4c33346f4c394653547679363473 41"
    "0014000b 6578616d706c652e6f7267 00"
    "00080014 f67024656dd64a3e02b8e0712e85c9a28ca89666");

TEST(TURNLongTermKey, RFC5769SampleRequestVerifies) {
  auto m = Message::Decode(kLongTermRequest);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_TRUE(m->Username());
  EXPECT_EQ(m->Text(attr::kRealm), "example.org");
  EXPECT_EQ(m->Text(attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
  const Bytes key = LongTermKey(*m->Username(), "example.org", "TheMatrIX");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->CheckIntegrity(LongTermKey(*m->Username(), "example.org", "TheMatrix")));
  EXPECT_FALSE(m->CheckIntegrity(LongTermKey(*m->Username(), "example.net", "TheMatrIX")));
}

TEST(TURNLongTermKey, SignedRequestRoundTrips) {
  // What the allocation sends after the challenge: the attributes in this
  // order, signed with the long-term key, the peer address XORed.
  TransactionID id{};
  id[0] = 7;
  Message m(Method::CreatePermission, Class::Request, id);
  const auto peer = net::SocketAddress::Parse("[2001:db8::7]:4000").value();
  m.AddXORAddress(attr::kXORPeerAddress, peer);
  m.AddUsername("user");
  m.AddText(attr::kRealm, "realm");
  m.AddText(attr::kNonce, "abc");
  const Bytes key = LongTermKey("user", "realm", "pass");
  auto back = Message::Decode(m.Encode(key));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->method(), Method::CreatePermission);
  EXPECT_EQ(back->XORAddress(attr::kXORPeerAddress), peer);
  EXPECT_FALSE(back->XORMappedAddress());
  EXPECT_TRUE(back->CheckIntegrity(key));
  EXPECT_FALSE(back->CheckIntegrity(LongTermKey("user", "realm", "other")));
}

TEST(TURNMethods, ClassAndMethodBitsRoundTrip) {
  for (Method method : {Method::Allocate, Method::Refresh, Method::Send, Method::Data, Method::CreatePermission,
                        Method::ChannelBind}) {
    for (Class cls : {Class::Request, Class::Indication, Class::SuccessResponse, Class::ErrorResponse}) {
      auto back = Message::Decode(Message(method, cls, TransactionID{}).Encode());
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->method(), method);
      EXPECT_EQ(back->cls(), cls);
    }
  }
  // RFC 8656 §17: an Allocate request is 0x0003 on the wire, a Data
  // indication 0x0017, a ChannelBind success 0x0109.
  EXPECT_EQ(Message(Method::Allocate, Class::Request, {}).Encode({}, false)[1], 0x03);
  EXPECT_EQ(Message(Method::Data, Class::Indication, {}).Encode({}, false)[1], 0x17);
  const Bytes bind = Message(Method::ChannelBind, Class::SuccessResponse, {}).Encode({}, false);
  EXPECT_EQ(bind[0], 0x01);
  EXPECT_EQ(bind[1], 0x09);
}

TEST(TURNChannelData, Framing) {
  const Bytes payload{1, 2, 3, 4, 5};
  const Bytes framed = EncodeChannelData(0x4001, payload);
  EXPECT_EQ(framed, (Bytes{0x40, 0x01, 0x00, 0x05, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(IsSTUN(framed));
  auto cd = ParseChannelData(framed);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(Bytes(cd->data.begin(), cd->data.end()), payload);

  Bytes padded = framed;
  padded.insert(padded.end(), {0, 0, 0});
  ASSERT_TRUE(ParseChannelData(padded));
  EXPECT_EQ(ParseChannelData(padded)->data.size(), 5u);
  EXPECT_TRUE(ParseChannelData(EncodeChannelData(0x4FFF, {})));

  struct Bad {
    const char* name;
    Bytes bytes;
  };
  for (const Bad& bad : {Bad{"short header", {0x40, 0x00, 0x00}},
                         Bad{"shorter than its length", {0x40, 0x00, 0x00, 0x05, 1, 2, 3}},
                         Bad{"more than padding after it", {0x40, 0x00, 0x00, 0x01, 1, 0, 0, 0, 0}},
                         Bad{"RTP first byte", {0x80, 0x00, 0x00, 0x00}},
                         Bad{"reserved channel range", {0x50, 0x00, 0x00, 0x00}}}) {
    EXPECT_FALSE(ParseChannelData(bad.bytes)) << bad.name;
  }
}

TEST(TURNAttributes, Values) {
  Message m(Method::ChannelBind, Class::Request, TransactionID{});
  m.AddAttribute(attr::kChannelNumber, ChannelNumberValue(0x4abc));
  m.AddAttribute(attr::kRequestedTransport, RequestedTransportUDP());
  m.AddU32(attr::kLifetime, 600);
  m.AddAttribute(attr::kData, Bytes{9, 8, 7});
  auto back = Message::Decode(m.Encode());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(ChannelNumber(*back), 0x4abc);
  EXPECT_EQ(back->Find(attr::kRequestedTransport)->value, (Bytes{17, 0, 0, 0}));
  EXPECT_EQ(back->U32(attr::kLifetime), 600u);
  ASSERT_TRUE(Data(*back));
  EXPECT_EQ(Bytes(Data(*back)->begin(), Data(*back)->end()), (Bytes{9, 8, 7}));
  EXPECT_FALSE(Data(Message(Method::Send, Class::Indication, TransactionID{})));
}

}  // namespace
}  // namespace tavrin::rtc::stun::turn

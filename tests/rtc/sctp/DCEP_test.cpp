/*
 * Checks the DCEP parser and writers against messages spelled out byte by byte. Each valid OPEN
 * runs both ways, through ParseDCEP and SerializeDCEPOpen, against the same bytes, so an error
 * made alike in both cannot cancel itself out. Malformed input has to come back as an error result
 * with a fixed phrase in its message.
 */
#include "rtc/sctp/DCEP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::rtc::sctp {
namespace {

// DATA_CHANNEL_OPEN written out by hand from RFC 8832 §5.1.
const Bytes kOpenInput = {
    0x03,                    // Message Type: DATA_CHANNEL_OPEN
    0x00,                    // Channel Type: DATA_CHANNEL_RELIABLE
    0x00, 0x00,              // Priority
    0x00, 0x00, 0x00, 0x00,  // Reliability Parameter
    0x00, 0x05,              // Label Length
    0x00, 0x00,              // Protocol Length
    'i', 'n', 'p', 'u', 't',
};
// The priority bytes 0x01 0x00 read as 256 high byte first; read the wrong way round they would
// give 1. The whole message is 12 + 1 + 4 = 17 bytes.
const Bytes kOpenUnorderedWithProtocol = {
    0x03, 0x80, 0x01, 0x00,  // unordered reliable, priority 256
    0x00, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x04,  // label 1 byte, protocol 4 bytes
    'x', 'j', 's', 'o', 'n',
};
// The shortest valid OPEN: the 12 fixed bytes and nothing after them.
const Bytes kOpenRexmit = {
    0x03, 0x01, 0x00, 0x00,  // partial reliable, 3 retransmissions
    0x00, 0x00, 0x00, 0x03,
    0x00, 0x00, 0x00, 0x00,  // empty label and protocol
};

TEST(DCEPTest, ParsesAndWritesOpenMessages) {
  struct Case {
    const char* name;
    Bytes bytes;
    DCEPOpen open;
  };
  const std::vector<Case> cases = {
      {"reliable input", kOpenInput, {ChannelType::Reliable, 0, 0, "input", ""}},
      {"unordered with protocol", kOpenUnorderedWithProtocol, {ChannelType::ReliableUnordered, 256, 0, "x", "json"}},
      {"rexmit, empty label", kOpenRexmit, {ChannelType::PartialReliableRexmit, 0, 3, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseDCEP(c.bytes);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    ASSERT_TRUE(std::holds_alternative<DCEPOpen>(parsed.value()));
    EXPECT_EQ(std::get<DCEPOpen>(parsed.value()), c.open);
    auto written = SerializeDCEPOpen(c.open);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written.value(), c.bytes);
  }
}

TEST(DCEPTest, AckIsOneByte) {
  EXPECT_EQ(SerializeDCEPAck(), Bytes{0x02});
  // The type byte is the entire message; the same byte with a tail is refused in the test below.
  auto parsed = ParseDCEP(Bytes{0x02});
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(std::holds_alternative<DCEPAck>(parsed.value()));
}

TEST(DCEPTest, RefusesMalformedMessages) {
  // Builds an OPEN whose declared lengths need not match what follows. withLengths(6, 0, 5)
  // declares a six-byte label but carries five bytes, so it ends one byte short.
  auto withLengths = [](uint16_t label, uint16_t protocol, size_t payload) {
    Bytes b = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    b.push_back(static_cast<uint8_t>(label >> 8));
    b.push_back(static_cast<uint8_t>(label));
    b.push_back(static_cast<uint8_t>(protocol >> 8));
    b.push_back(static_cast<uint8_t>(protocol));
    b.resize(b.size() + payload, 'a');
    return b;
  };
  Bytes unknownChannelType = kOpenInput;
  // The defined channel types are 0 to 2, with 0x80 added for unordered, so 0x03 is just outside
  // them.
  unknownChannelType[1] = 0x03;
  // The lengths must be added in more than 16 bits: 12 + 65535 + 65535 is 131082, which would wrap
  // to 10 and seem to fit in the 16 bytes present.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"unknown type", {0x04}},
      {"ACK with a tail", {0x02, 0x00}},
      {"OPEN cut in its fixed part", Bytes(kOpenInput.begin(), kOpenInput.begin() + 11)},
      {"label longer than the message", withLengths(6, 0, 5)},
      {"protocol longer than the message", withLengths(5, 1, 5)},
      {"bytes after label and protocol", withLengths(2, 0, 3)},
      {"lengths near 65535", withLengths(0xFFFF, 0xFFFF, 4)},
      {"unknown channel type", unknownChannelType},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto parsed = ParseDCEP(bytes);
    ASSERT_FALSE(parsed.ok());
    // The mux test looks for this same phrase in a channel's close reason.
    EXPECT_NE(parsed.error().Message().find("malformed DCEP message"), std::string::npos);
  }
}

TEST(DCEPTest, RefusesToWriteOverlongLabel) {
  DCEPOpen open;
  // The label length field has 16 bits, so 65535 is the longest label it can express; 65536 would
  // be written as 0.
  open.label.assign(65536, 'a');
  EXPECT_FALSE(SerializeDCEPOpen(open).ok());
  open.label.assign(65535, 'a');
  EXPECT_TRUE(SerializeDCEPOpen(open).ok());
}

}  // namespace
}  // namespace tavrin::rtc::sctp

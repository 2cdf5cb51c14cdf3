/*
 * Feeds hand-built packets to InitParametersWellFormed, a check made before usrsctp sees a packet.
 * It answers false just for an INIT chunk with a broken parameter; other odd input counts as well
 * formed and is left to usrsctp. Chunk, Packet and Init nest to build each case, and
 * declaredLength lets a chunk lie about its size.
 */
#include "rtc/sctp/detail/PacketCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin::rtc::sctp::detail {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Chunk(uint8_t type, const Bytes& value, int declaredLength = -1) {
  // The length field counts the 4-byte header and the value but not the padding.
  const size_t length = declaredLength < 0 ? 4 + value.size() : static_cast<size_t>(declaredLength);
  Bytes out{type, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  out.insert(out.end(), value.begin(), value.end());
  // Rounds up to a multiple of four: a 5-byte value makes 9 bytes, padded to 12.
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  return out;
}
Bytes Packet(const std::vector<Bytes>& chunks) {
  // The common header, with tag and checksum left zero because this check does not need them to be
  // right.
  Bytes out{0x13, 0x88, 0x13, 0x88, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}
// INIT (RFC 9260 §3.3.2): tag, window, streams, initial TSN, then params.
Bytes Init(const Bytes& parameters) {
  // Sixteen fixed bytes, so with the chunk header the parameters begin at offset 20 of the chunk.
  Bytes value{0x12, 0x34, 0x56, 0x78, 0, 0x10, 0, 0, 0x04, 0, 0x04, 0, 0, 0, 0, 1};
  value.insert(value.end(), parameters.begin(), parameters.end());
  return Chunk(1, value);
}

TEST(PacketCheckTest, OnlyINITParametersShorterThanTheirHeaderOrPastTheChunkFail) {
  const Bytes forwardTSN{0xC0, 0x00, 0x00, 0x04};
  // The declared length 6 is header plus two value bytes; two zeros pad it to 8. A walk that
  // forgot the padding would read them as the next header.
  const Bytes extensions{0x80, 0x08, 0x00, 0x06, 0xC0, 0x82, 0, 0};  // padded
  struct Case {
    std::string name;
    Bytes packet;
    bool wellFormed;
  };
  // A parameter of length 0 would not move a walk forward at all, and 2 is less than its own
  // 4-byte header. Length 0x40 claims 64 bytes where 8 remain. Where a chunk itself has length 0,
  // the walk stops there, so an INIT behind it is not examined.
  const std::vector<Case> cases = {
      {"header only", Packet({}), true},
      {"INIT without parameters", Packet({Init({})}), true},
      {"INIT with padded parameters", Packet({Init(forwardTSN), Init(extensions)}), true},
      {"INIT parameter of length 0", Packet({Init({0xC0, 0x00, 0x00, 0x00})}), false},
      {"INIT parameter of length 0 after a good one", Packet({Init({0xC0, 0, 0, 4, 0x70, 0x60, 0, 0})}), false},
      {"INIT parameter of length 2", Packet({Init({0x80, 0x08, 0x00, 0x02})}), false},
      {"INIT parameter past its chunk", Packet({Init({0x80, 0x08, 0x00, 0x40, 0xC0, 0x82, 0, 0})}), false},
      {"INIT ending in half a parameter header", Packet({Init({0xC0, 0x00})}), false},
      {"DATA full of zeros", Packet({Chunk(0, Bytes(40, 0))}), true},
      {"chunk of length 0 (usrsctp's to drop)", Packet({Chunk(3, {}, 0)}), true},
      {"INIT after a chunk of length 0 is not reached", Packet({Chunk(3, {}, 0), Init({0xC0, 0, 0, 0})}), true},
      {"shorter than a header", Bytes{1, 2, 3}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitParametersWellFormed(c.packet), c.wellFormed) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::rtc::sctp::detail

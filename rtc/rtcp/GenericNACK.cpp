#include "rtc/rtcp/GenericNACK.h"

namespace tavrin::rtc::rtcp {

using namespace rtp;

std::vector<uint16_t> GenericNACK::LostSequenceNumbers() const {
  std::vector<uint16_t> out;
  for (const auto& p : pairs) {
    out.push_back(p.packetID);
    for (int bit = 0; bit < 16; ++bit) {
      if (p.lostBitmask & (1u << bit)) out.push_back(static_cast<uint16_t>(p.packetID + bit + 1));
    }
  }
  return out;
}

GenericNACK GenericNACK::FromSequenceNumbers(uint32_t senderSSRC, uint32_t mediaSSRC,
                                             std::span<const uint16_t> lost) {
  GenericNACK nack{senderSSRC, mediaSSRC, {}};
  for (uint16_t seq : lost) {
    if (!nack.pairs.empty()) {
      NACKPair& last = nack.pairs.back();
      const uint16_t distance = static_cast<uint16_t>(seq - last.packetID);
      if (distance == 0) continue;
      if (distance <= 16) {
        last.lostBitmask = static_cast<uint16_t>(last.lostBitmask | (1u << (distance - 1)));
        continue;
      }
    }
    nack.pairs.push_back({seq, 0});
  }
  return nack;
}

Bytes GenericNACK::Serialize() const {
  Bytes out;
  out.reserve(RTCPHeader::kSize + 8 + 4 * pairs.size());
  detail::BeginPacket(out, kRTPFBGenericNACK, kRTCPTransportFeedback);
  AppendU32(out, senderSSRC);
  AppendU32(out, mediaSSRC);
  for (const auto& p : pairs) {
    AppendU16(out, p.packetID);
    AppendU16(out, p.lostBitmask);
  }
  detail::EndPacket(out, 0);
  return out;
}

Result<GenericNACK> GenericNACK::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPTransportFeedback, "generic NACK");
  if (!framed) return framed.error();
  if (framed->header.count != kRTPFBGenericNACK) {
    return detail::ParseError("generic NACK", "feedback format is not 1");
  }
  const ByteView body = framed->body;
  if (body.size() < 8) return detail::ParseError("generic NACK", "truncated");
  GenericNACK nack;
  nack.senderSSRC = ReadU32(&body[0]);
  nack.mediaSSRC = ReadU32(&body[4]);
  for (size_t i = 8; i + 4 <= body.size(); i += 4) {
    nack.pairs.push_back({ReadU16(&body[i]), ReadU16(&body[i + 2])});
  }
  return nack;
}

}  // namespace tavrin::rtc::rtcp

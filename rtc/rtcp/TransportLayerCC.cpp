#include "rtc/rtcp/TransportLayerCC.h"

namespace tavrin::rtc::rtcp {

using namespace rtp;

namespace {
constexpr size_t kFixedSize = 16;  // two SSRCs, base, count, reference time, fb count
}  // namespace

Bytes TransportLayerCC::Serialize() const {
  Bytes out;
  out.reserve(RTCPHeader::kSize + kFixedSize + chunksAndDeltas.size() + 3);
  detail::BeginPacket(out, kRTPFBTransportWideCC, kRTCPTransportFeedback);
  AppendU32(out, senderSSRC);
  AppendU32(out, mediaSSRC);
  AppendU16(out, baseSequenceNumber);
  AppendU16(out, packetStatusCount);
  AppendU24(out, static_cast<uint32_t>(referenceTime) & 0xFFFFFF);
  AppendU8(out, feedbackPacketCount);
  AppendBytes(out, chunksAndDeltas);
  detail::EndPacket(out, 0);
  return out;
}

Result<TransportLayerCC> TransportLayerCC::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPTransportFeedback, "transport-wide CC feedback");
  if (!framed) return framed.error();
  if (framed->header.count != kRTPFBTransportWideCC) {
    return detail::ParseError("transport-wide CC feedback", "feedback format is not 15");
  }
  const ByteView body = framed->body;
  if (body.size() < kFixedSize) return detail::ParseError("transport-wide CC feedback", "truncated");
  TransportLayerCC cc;
  cc.senderSSRC = ReadU32(&body[0]);
  cc.mediaSSRC = ReadU32(&body[4]);
  cc.baseSequenceNumber = ReadU16(&body[8]);
  cc.packetStatusCount = ReadU16(&body[10]);
  const uint32_t ref = ReadU24(&body[12]);
  cc.referenceTime = (ref & 0x800000) ? static_cast<int32_t>(ref) - 0x1000000 : static_cast<int32_t>(ref);
  cc.feedbackPacketCount = body[15];
  cc.chunksAndDeltas.assign(body.begin() + kFixedSize, body.end());
  return cc;
}

}  // namespace tavrin::rtc::rtcp

#include "rtc/rtcp/FullIntraRequest.h"

namespace tavrin::rtc::rtcp {

using namespace rtp;

Bytes FullIntraRequest::Serialize() const {
  Bytes out;
  out.reserve(RTCPHeader::kSize + 8 + 8 * entries.size());
  detail::BeginPacket(out, kPSFBFullIntraRequest, kRTCPPayloadFeedback);
  AppendU32(out, senderSSRC);
  AppendU32(out, mediaSSRC);
  for (const auto& e : entries) {
    AppendU32(out, e.ssrc);
    AppendU8(out, e.sequenceNumber);
    AppendU24(out, 0);  // reserved
  }
  detail::EndPacket(out, 0);
  return out;
}

Result<FullIntraRequest> FullIntraRequest::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPPayloadFeedback, "full intra request");
  if (!framed) return framed.error();
  if (framed->header.count != kPSFBFullIntraRequest) {
    return detail::ParseError("full intra request", "feedback format is not 4");
  }
  const ByteView body = framed->body;
  if (body.size() < 8) return detail::ParseError("full intra request", "truncated");
  FullIntraRequest fir;
  fir.senderSSRC = ReadU32(&body[0]);
  fir.mediaSSRC = ReadU32(&body[4]);
  for (size_t i = 8; i + 8 <= body.size(); i += 8) fir.entries.push_back({ReadU32(&body[i]), body[i + 4]});
  return fir;
}

}  // namespace tavrin::rtc::rtcp

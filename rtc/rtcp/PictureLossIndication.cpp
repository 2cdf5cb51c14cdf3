#include "rtc/rtcp/PictureLossIndication.h"

namespace tavrin::rtc::rtcp {

using namespace rtp;

Bytes PictureLossIndication::Serialize() const {
  Bytes out;
  out.reserve(RTCPHeader::kSize + 8);
  detail::BeginPacket(out, kPSFBPictureLossIndication, kRTCPPayloadFeedback);
  AppendU32(out, senderSSRC);
  AppendU32(out, mediaSSRC);
  detail::EndPacket(out, 0);
  return out;
}

Result<PictureLossIndication> PictureLossIndication::Parse(ByteView packet) {
  auto framed = detail::Frame(packet, kRTCPPayloadFeedback, "picture loss indication");
  if (!framed) return framed.error();
  if (framed->header.count != kPSFBPictureLossIndication) {
    return detail::ParseError("picture loss indication", "feedback format is not 1");
  }
  if (framed->body.size() < 8) return detail::ParseError("picture loss indication", "truncated");
  return PictureLossIndication{ReadU32(&framed->body[0]), ReadU32(&framed->body[4])};
}

}  // namespace tavrin::rtc::rtcp

#include "rtc/rtcp/CompoundPacket.h"

#include <optional>

#include "common/Str.h"

namespace tavrin::rtc::rtcp {

namespace {

template <class T>
Result<std::optional<RTCPPacket>> parseAs(ByteView packet) {
  auto parsed = T::Parse(packet);
  if (!parsed) return parsed.error();
  return std::optional<RTCPPacket>(std::move(parsed).value());
}

Result<std::optional<RTCPPacket>> parseOne(const RTCPHeader& h, ByteView packet) {
  switch (h.packetType) {
    case kRTCPSenderReport: return parseAs<SenderReport>(packet);
    case kRTCPReceiverReport: return parseAs<ReceiverReport>(packet);
    case kRTCPSourceDescription: return parseAs<SourceDescription>(packet);
    case kRTCPGoodbye: return parseAs<Goodbye>(packet);
    case kRTCPTransportFeedback:
      if (h.count == kRTPFBGenericNACK) return parseAs<GenericNACK>(packet);
      if (h.count == kRTPFBTransportWideCC) return parseAs<TransportLayerCC>(packet);
      break;
    case kRTCPPayloadFeedback:
      if (h.count == kPSFBPictureLossIndication) return parseAs<PictureLossIndication>(packet);
      if (h.count == kPSFBFullIntraRequest) return parseAs<FullIntraRequest>(packet);
      break;
    default: break;
  }
  return std::optional<RTCPPacket>();
}

}  // namespace

Result<std::vector<RTCPPacket>> ParseCompound(ByteView datagram) {
  std::vector<RTCPPacket> out;
  size_t offset = 0;
  while (offset < datagram.size()) {
    const ByteView rest = datagram.subspan(offset);
    auto header = RTCPHeader::Parse(rest);
    if (!header) return Error::Wrap(Cat("packet ", out.size() + 1, " of compound RTCP: "), header.error());
    const ByteView packet = rest.first(header->PacketSize());
    auto parsed = parseOne(*header, packet);
    if (!parsed) return Error::Wrap(Cat("packet ", out.size() + 1, " of compound RTCP: "), parsed.error());
    if (parsed->has_value()) out.push_back(std::move(**parsed));
    offset += packet.size();
  }
  return out;
}

Bytes Serialize(const RTCPPacket& packet) {
  return std::visit([](const auto& p) { return p.Serialize(); }, packet);
}

Bytes SerializeCompound(std::span<const RTCPPacket> packets) {
  Bytes out;
  for (const auto& p : packets) rtp::AppendBytes(out, Serialize(p));
  return out;
}

}  // namespace tavrin::rtc::rtcp

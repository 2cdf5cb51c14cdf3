#include "rtc/rtcp/RTCPHeader.h"

#include "common/Str.h"

namespace tavrin::rtc::rtcp {

using rtp::ReadU16;
using rtp::WriteU16;

void RTCPHeader::WriteTo(uint8_t* out) const {
  out[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  out[1] = packetType;
  WriteU16(out + 2, length);
}

Result<RTCPHeader> RTCPHeader::Parse(ByteView data) {
  if (data.size() < kSize) return Error::New("invalid RTCP packet: shorter than its header");
  if ((data[0] >> 6) != 2) return Error::New(Cat("invalid RTCP packet: version ", data[0] >> 6));
  RTCPHeader h;
  h.padding = (data[0] & 0x20) != 0;
  h.count = data[0] & 0x1F;
  h.packetType = data[1];
  h.length = ReadU16(&data[2]);
  if (h.PacketSize() > data.size()) {
    return Error::New(Cat("invalid RTCP packet: length ", h.PacketSize(), " exceeds the ", data.size(),
                          " bytes at hand"));
  }
  return h;
}

namespace detail {

Error ParseError(std::string_view name, std::string_view what) {
  return Error::New(Cat("invalid RTCP ", name, ": ", what));
}

Result<Framed> Frame(ByteView packet, uint8_t expectedType, std::string_view name) {
  auto header = RTCPHeader::Parse(packet);
  if (!header) return header.error();
  if (header->packetType != expectedType) {
    return ParseError(name, Cat("packet type ", header->packetType));
  }
  ByteView body = packet.subspan(RTCPHeader::kSize, header->PacketSize() - RTCPHeader::kSize);
  if (header->padding) {
    // RFC 3550 section 6.4.1: the last octet counts the padding, itself included.
    const size_t padding = body.empty() ? 0 : body.back();
    if (padding == 0 || padding > body.size()) return ParseError(name, "bad padding length");
    body = body.first(body.size() - padding);
  }
  return Framed{*header, body};
}

void BeginPacket(Bytes& out, uint8_t count, uint8_t packetType) {
  RTCPHeader h;
  h.count = count;
  h.packetType = packetType;
  out.resize(out.size() + RTCPHeader::kSize);
  h.WriteTo(out.data() + out.size() - RTCPHeader::kSize);
}

void EndPacket(Bytes& out, size_t start) {
  out.resize(start + (out.size() - start + 3) / 4 * 4, 0);
  WriteU16(out.data() + start + 2, static_cast<uint16_t>((out.size() - start) / 4 - 1));
}

}  // namespace detail

}  // namespace tavrin::rtc::rtcp

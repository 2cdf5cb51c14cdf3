/*
 * Translates data channel control messages between wire bytes and structs. The first byte picks
 * the message type, and a failed check comes back as an error, never as a partly filled message.
 * Serializing an OPEN writes its fields in the order parsing reads them, so the two must change
 * together.
 */
#include "rtc/sctp/DCEP.h"

#include <string_view>

#include "rtc/rtp/ByteIO.h"

namespace tavrin::rtc::sctp {

namespace {

// Message types (RFC 8832 §8.2.1).
constexpr uint8_t kTypeAck = 0x02;
constexpr uint8_t kTypeOpen = 0x03;
// Fixed part of DATA_CHANNEL_OPEN: type, channel type, priority,
// reliability parameter, label length, protocol length.
constexpr size_t kOpenHeaderSize = 12;

// The cast in ParseDCEP would take any byte, so this list is what keeps values outside ChannelType
// from reaching the caller.
bool KnownChannelType(uint8_t type) {
  switch (type) {
    case 0x00: case 0x80: case 0x01: case 0x81: case 0x02: case 0x82:
      return true;
    default:
      return false;
  }
}

Error Malformed(std::string_view why) { return Error::New("malformed DCEP message: " + std::string(why)); }

}  // namespace

Result<DCEPMessage> ParseDCEP(ByteView bytes) {
  if (bytes.empty()) return Malformed("empty");
  const uint8_t* p = bytes.data();
  switch (p[0]) {
    case kTypeAck:
      // RFC 8832 §5.2: the ACK is the one type byte.
      if (bytes.size() != 1) return Malformed("ACK of " + std::to_string(bytes.size()) + " bytes");
      return DCEPMessage{DCEPAck{}};
    case kTypeOpen: {
      // Must come before the fixed offsets are read: the last field, the protocol length, takes
      // bytes 10 and 11.
      if (bytes.size() < kOpenHeaderSize) return Malformed("OPEN shorter than its fixed part");
      if (!KnownChannelType(p[1])) return Malformed("unknown channel type " + std::to_string(p[1]));
      DCEPOpen open;
      open.channelType = static_cast<ChannelType>(p[1]);
      open.priority = rtp::ReadU16(p + 2);
      open.reliabilityParameter = rtp::ReadU32(p + 4);
      const size_t labelLength = rtp::ReadU16(p + 8);
      const size_t protocolLength = rtp::ReadU16(p + 10);
      // Bounds the two assigns below and also refuses trailing bytes. A 4-byte label with an empty
      // protocol needs exactly 12 + 4 + 0 = 16 bytes; 15 or 17 are refused.
      if (kOpenHeaderSize + labelLength + protocolLength != bytes.size()) {
        return Malformed("OPEN lengths do not match its size");
      }
      const char* text = reinterpret_cast<const char*>(p + kOpenHeaderSize);
      open.label.assign(text, labelLength);
      open.protocol.assign(text + labelLength, protocolLength);
      return DCEPMessage{std::move(open)};
    }
    default:
      return Malformed("unknown message type " + std::to_string(p[0]));
  }
}

Result<Bytes> SerializeDCEPOpen(const DCEPOpen& open) {
  if (open.label.size() > 0xFFFF || open.protocol.size() > 0xFFFF) {
    return Error::New("data channel label or protocol longer than 65535 bytes");
  }
  Bytes out;
  out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
  rtp::AppendU8(out, kTypeOpen);
  rtp::AppendU8(out, static_cast<uint8_t>(open.channelType));
  rtp::AppendU16(out, open.priority);
  rtp::AppendU32(out, open.reliabilityParameter);
  // The check at the top keeps both casts from truncating: a size of 65536 would otherwise be
  // written as 0.
  rtp::AppendU16(out, static_cast<uint16_t>(open.label.size()));
  rtp::AppendU16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

Bytes SerializeDCEPAck() { return Bytes{kTypeAck}; }

}  // namespace tavrin::rtc::sctp

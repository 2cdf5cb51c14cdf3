// The four-byte header every RTCP packet starts with (RFC 3550 section 6.4.1)
// and the framing helpers the per-type codecs share.
#pragma once

#include <cstdint>

#include "common/Result.h"
#include "rtc/rtp/ByteIO.h"

namespace tavrin::rtc::rtcp {

using rtp::ByteView;
using rtp::Bytes;

// Packet types (RFC 3550 section 12.1, RFC 4585 section 6.1).
enum RTCPPacketType : uint8_t {
  kRTCPSenderReport = 200,
  kRTCPReceiverReport = 201,
  kRTCPSourceDescription = 202,
  kRTCPGoodbye = 203,
  kRTCPApplicationDefined = 204,
  kRTCPTransportFeedback = 205,  // RTPFB
  kRTCPPayloadFeedback = 206,    // PSFB
};

// Feedback message types carried in the count field of RTPFB and PSFB.
enum RTCPFeedbackFormat : uint8_t {
  kRTPFBGenericNACK = 1,          // RFC 4585 section 6.2.1
  kRTPFBTransportWideCC = 15,     // draft-holmer-rmcat-transport-wide-cc-extensions-01
  kPSFBPictureLossIndication = 1, // RFC 4585 section 6.3.1
  kPSFBFullIntraRequest = 4,      // RFC 5104 section 4.3.1
  kPSFBApplicationLayer = 15,     // RFC 4585 section 6.4 (REMB lives here)
};

struct RTCPHeader {
  static constexpr size_t kSize = 4;

  bool padding = false;
  uint8_t count = 0;  // report/source count, or the feedback format (0..31)
  uint8_t packetType = 0;
  uint16_t length = 0;  // in 32-bit words minus one, as on the wire

  size_t PacketSize() const { return (size_t{length} + 1) * 4; }
  void WriteTo(uint8_t* out) const;

  // Reads the header at the start of data: version 2 and the whole packet
  // it announces present in data.
  static Result<RTCPHeader> Parse(ByteView data);
};

namespace detail {

// One packet of the expected type split into header and body (the bytes
// after the header, without padding). packet may be longer than the header
// announces; only the announced bytes are used.
struct Framed {
  RTCPHeader header;
  ByteView body;
};
Result<Framed> Frame(ByteView packet, uint8_t expectedType, std::string_view name);

// Starts a packet: appends a header with the length left zero.
void BeginPacket(Bytes& out, uint8_t count, uint8_t packetType);
// Pads the packet begun at `start` to 32 bits and fills in its length.
void EndPacket(Bytes& out, size_t start);

Error ParseError(std::string_view name, std::string_view what);

}  // namespace detail

}  // namespace tavrin::rtc::rtcp

// RTCP transport-wide congestion-control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1). We run no
// bandwidth estimation, so only the fixed fields are decoded; the packet
// chunks and receive deltas are kept as raw bytes.
#pragma once

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"

namespace tavrin::rtc::rtcp {

struct TransportLayerCC {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  uint16_t baseSequenceNumber = 0;
  uint16_t packetStatusCount = 0;
  int32_t referenceTime = 0;  // signed 24 bits, in multiples of 64 ms
  uint8_t feedbackPacketCount = 0;
  Bytes chunksAndDeltas;  // the rest of the FCI, padding of the packet excluded

  Bytes Serialize() const;
  static Result<TransportLayerCC> Parse(ByteView packet);

  bool operator==(const TransportLayerCC&) const = default;
};

}  // namespace tavrin::rtc::rtcp

// RTCP transport-wide congestion-control feedback
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1): which
// packets of a run of transport-wide sequence numbers arrived, and when.
// The packet chunks and receive deltas travel as raw bytes in the record;
// Build encodes them from per-packet statuses and Statuses decodes them.
#pragma once

#include <span>
#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"

namespace tavrin::rtc::rtcp {

// One packet's fate, in sequence order from the base.
struct TWCCPacketStatus {
  bool received = false;
  // Arrival in 250 us ticks after the previous received packet of the
  // feedback, or after the reference time for the first one; negative when
  // the packet arrived before that one. Must fit 16 bits signed.
  int32_t delta = 0;
  bool operator==(const TWCCPacketStatus&) const = default;
};

struct TransportLayerCC {
  static constexpr int64_t kDeltaTickMicros = 250;
  static constexpr int64_t kReferenceTimeMicros = 64'000;

  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;
  uint16_t baseSequenceNumber = 0;
  uint16_t packetStatusCount = 0;
  int32_t referenceTime = 0;  // signed 24 bits, in multiples of 64 ms
  uint8_t feedbackPacketCount = 0;
  Bytes chunksAndDeltas;  // the rest of the FCI, padding of the packet excluded

  // A feedback for statuses.size() packets (at most 65535) from base on.
  // Chunks are run-length where a status repeats, status vectors otherwise.
  static TransportLayerCC Build(uint32_t senderSSRC, uint32_t mediaSSRC, uint16_t base, int32_t referenceTime,
                                uint8_t feedbackPacketCount, std::span<const TWCCPacketStatus> statuses);
  // The packetStatusCount statuses the chunks and deltas encode; fails when
  // they are truncated.
  Result<std::vector<TWCCPacketStatus>> Statuses() const;

  // Padded with the P bit and a count octet (RFC 3550 section 6.4.1) when
  // the chunks and deltas do not end on a 32-bit boundary, so that padding
  // is never read as deltas.
  Bytes Serialize() const;
  static Result<TransportLayerCC> Parse(ByteView packet);

  bool operator==(const TransportLayerCC&) const = default;
};

}  // namespace tavrin::rtc::rtcp

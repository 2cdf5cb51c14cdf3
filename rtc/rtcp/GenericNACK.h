// RTCP generic NACK (RFC 4585 section 6.2.1): transport-layer feedback
// naming lost RTP packets of one media source as PID/BLP pairs.
#pragma once

#include <span>
#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"

namespace tavrin::rtc::rtcp {

struct NACKPair {
  uint16_t packetID = 0;     // PID: a lost sequence number
  uint16_t lostBitmask = 0;  // BLP: bit i set = PID + i + 1 lost too
  bool operator==(const NACKPair&) const = default;
};

struct GenericNACK {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;  // the source whose packets are missing
  std::vector<NACKPair> pairs;

  // The sequence numbers named, pair by pair in wire order (PID first, then
  // its bitmask from bit 0), wrapping past 65535.
  std::vector<uint16_t> LostSequenceNumbers() const;
  // Packs lost sequence numbers given in sending order (wrap allowed) into
  // as few pairs as that order allows; repeats of a pair's PID are dropped.
  static GenericNACK FromSequenceNumbers(uint32_t senderSSRC, uint32_t mediaSSRC,
                                         std::span<const uint16_t> lost);

  Bytes Serialize() const;
  static Result<GenericNACK> Parse(ByteView packet);

  bool operator==(const GenericNACK&) const = default;
};

}  // namespace tavrin::rtc::rtcp

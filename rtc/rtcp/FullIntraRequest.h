// RTCP full intra request, FIR (RFC 5104 section 4.3.1): a decoder refresh
// request. Each entry names a media sender and a request sequence number; a
// repeated number is the same request sent again, not a new one.
#pragma once

#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"

namespace tavrin::rtc::rtcp {

struct FIREntry {
  uint32_t ssrc = 0;  // the media sender asked for a refresh
  uint8_t sequenceNumber = 0;
  bool operator==(const FIREntry&) const = default;
};

struct FullIntraRequest {
  uint32_t senderSSRC = 0;
  uint32_t mediaSSRC = 0;  // unused by FIR, sent as 0 (section 4.3.1.1)
  std::vector<FIREntry> entries;

  Bytes Serialize() const;
  static Result<FullIntraRequest> Parse(ByteView packet);

  bool operator==(const FullIntraRequest&) const = default;
};

}  // namespace tavrin::rtc::rtcp

// RTCP sender report, SR (RFC 3550 section 6.4.1).
#pragma once

#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"
#include "rtc/rtcp/ReceptionReport.h"

namespace tavrin::rtc::rtcp {

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntpTime = 0;  // 32.32 fixed point seconds since 1900 (see NTPTime.h)
  uint32_t rtpTime = 0;  // the same instant on the stream's RTP clock
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;  // payload octets only
  std::vector<ReceptionReport> reports;  // at most 31 are written

  Bytes Serialize() const;
  // Profile-specific extensions after the report blocks are ignored.
  static Result<SenderReport> Parse(ByteView packet);

  bool operator==(const SenderReport&) const = default;
};

}  // namespace tavrin::rtc::rtcp

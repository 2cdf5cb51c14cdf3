// RTCP receiver report, RR (RFC 3550 section 6.4.2).
#pragma once

#include <vector>

#include "common/Result.h"
#include "rtc/rtcp/RTCPHeader.h"
#include "rtc/rtcp/ReceptionReport.h"

namespace tavrin::rtc::rtcp {

struct ReceiverReport {
  uint32_t ssrc = 0;  // of the reporting receiver
  std::vector<ReceptionReport> reports;  // at most 31 are written

  Bytes Serialize() const;
  // Profile-specific extensions after the report blocks are ignored.
  static Result<ReceiverReport> Parse(ByteView packet);

  bool operator==(const ReceiverReport&) const = default;
};

}  // namespace tavrin::rtc::rtcp
